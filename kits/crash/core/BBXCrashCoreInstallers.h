#pragma once

#include "kits/crash/core/BBXContextInitialize.h"

// The capture core's installers for BBXContextSetInstallers: the image
// table, the signal handlers and the park handler, the exception-port
// emulation and its server, the terminate handler and the exception-report
// slot.
BBXContextInstallers BBXCrashCoreInstallers();
