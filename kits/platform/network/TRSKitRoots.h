#pragma once

#include <optional>
#include <vector>

#include "os/base/ServerTrust.h"

// The roots every kit request is pinned to: the settings download and
// onboarding, the crash reports, the analytics events and the beta check.
// They are the built-in roots (TRSPinnedCertificates) unless the application
// sets others from its deployment configuration before the kits start; a
// client reads them when it is made.
std::vector<os::Certificate> TRSKitRoots();
// nullopt restores the built-in roots.
void TRSSetKitRoots(std::optional<std::vector<os::Certificate>> roots);
