#pragma once

#include <optional>
#include <string>

#include "os/base/Bundle.h"

// Who the running application is, from the main bundle's Info.plist (tests
// pass a bundle of their own). A missing key, or a value that is no string,
// yields nullopt.

// How the application was installed, as the kits report it.
enum class TRSInstallSource : int {
    Other = 1,
    SignedForDistribution = 3,
    AppStore = 4,
};

// "CFBundleIdentifier" with every "/" replaced by "_".
std::optional<std::string> TRSApplicationBundleIdentifier(const os::Bundle& bundle = os::Bundle::main());
// "CFBundleVersion".
std::optional<std::string> TRSApplicationBuildVersion(const os::Bundle& bundle = os::Bundle::main());
// "CFBundleShortVersionString".
std::optional<std::string> TRSApplicationDisplayVersion(const os::Bundle& bundle = os::Bundle::main());
// "CFBundleDisplayName", else "CFBundleName", else the build version.
std::optional<std::string> TRSApplicationDisplayName(const os::Bundle& bundle = os::Bundle::main());

// Always false: no store on this platform hands out receipts.
bool TRSApplicationHasAppStoreReceipt(const os::Bundle& bundle = os::Bundle::main());
// The Info.plist flag "BlackboxSignedForDistribution" (false when absent).
bool TRSApplicationSignedForDistribution(const os::Bundle& bundle = os::Bundle::main());
// AppStore with a receipt, else SignedForDistribution when so flagged, else Other.
TRSInstallSource TRSApplicationInstallSource(const os::Bundle& bundle = os::Bundle::main());
// "Trestle"."ReportIdentifiers"; when absent the top-level
// "BlackboxCollectDeviceIdentifiers"; true when both are absent.
bool TRSCollectDeviceIdentifiers(const os::Bundle& bundle = os::Bundle::main());
