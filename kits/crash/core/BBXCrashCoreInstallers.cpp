/*
 * Fills the installer table with the binary-image, signal, Mach-exception and exception
 * initialisers, leaving userLogging null so BBXContextInitialize skips that step.
 */
#include "kits/crash/core/BBXCrashCoreInstallers.h"

#include "kits/crash/core/BBXBinaryImage.h"
#include "kits/crash/core/BBXException.h"
#include "kits/crash/core/BBXMachException.h"
#include "kits/crash/core/BBXSignal.h"

BBXContextInstallers BBXCrashCoreInstallers()
{
    BBXContextInstallers installers;
    installers.binaryImages = BBXBinaryImageInit;
    installers.signals = BBXSignalInitialize;
    installers.machExceptions = BBXMachExceptionInit;
    installers.exceptions = BBXExceptionInitialize;
    return installers;
}
