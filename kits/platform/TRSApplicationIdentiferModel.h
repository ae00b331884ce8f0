#pragma once

#include <map>
#include <optional>
#include <string>

#include "kits/crash/macho/TRSMachOVersion.h"
#include "kits/platform/TRSIcon.h"
#include "os/base/Bundle.h"
#include "os/process/ElfImage.h"

// The identity of this build of the application as the onboarding request
// sends it: the executable's UUID per architecture, a build instance
// identifier derived from them (it changes whenever the executable is
// rebuilt), the installation identifier, the bundle identifier and the icon.
//
// On Linux the executable is the loaded ELF image of this process: its one
// architecture maps to the first 16 bytes of its GNU build id. An ELF file
// records no SDK versions, so builtSDK and minimumSDK stay 0.0.0.
class TRSApplicationIdentiferModel {
public:
    // Nullopt when the executable carries no build id.
    static std::optional<TRSApplicationIdentiferModel> initWithInstallID(std::string installID,
                                                                         const os::Bundle& bundle = os::Bundle::main());
    // What is known without the executable: the installation and bundle
    // identifiers and the icon; no slices and no instance identifier (empty).
    static TRSApplicationIdentiferModel withoutExecutableInfo(std::string installID,
                                                              const os::Bundle& bundle = os::Bundle::main());

    // Architecture name ("x86_64") -> 32 lower-case hexadecimal digits, in the
    // order of the names.
    const std::map<std::string, std::string>& architectureUUIDMap() const { return architectureUUIDMap_; }
    void setArchitectureUUIDMap(std::map<std::string, std::string> map) { architectureUUIDMap_ = std::move(map); }
    const std::string& installID() const { return installID_; }
    const std::optional<TRSIcon>& icon() const { return icon_; }
    const std::optional<std::string>& bundleIdentifier() const { return bundleIdentifier_; }
    // Empty when the executable gave none.
    const std::string& instanceIdentifier() const { return instanceIdentifier_; }
    void setInstanceIdentifier(std::string identifier) { instanceIdentifier_ = std::move(identifier); }
    TRSApplicationVersionStruct builtSDK() const { return builtSDK_; }
    TRSApplicationVersionStruct minimumSDK() const { return minimumSDK_; }
    std::string builtSDKString() const { return TRSMachOSliceVersionString(builtSDK_); }
    std::string minimumSDKString() const { return TRSMachOSliceVersionString(minimumSDK_); }

    // Fills architectureUUIDMap from this process's executable, or from the
    // image given; false when it has no build id. A build id shorter than 16
    // bytes is padded with zeros.
    bool computeExecutableInfo();
    bool computeExecutableInfo(const os::process::ElfImage& executable);
    // instanceIdentifier = SHA-1 of the UUID strings appended in the order of
    // their architecture names.
    bool computeInstanceIdentifier();

private:
    TRSApplicationIdentiferModel() = default;

    std::map<std::string, std::string> architectureUUIDMap_;
    std::string installID_;
    std::optional<TRSIcon> icon_;
    std::optional<std::string> bundleIdentifier_;
    std::string instanceIdentifier_;
    TRSApplicationVersionStruct builtSDK_;
    TRSApplicationVersionStruct minimumSDK_;
};
