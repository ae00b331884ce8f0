/*
 * Builds the application's identity in three steps: withoutExecutableInfo fills what the bundle
 * gives, computeExecutableInfo reads the executable's build id into the architecture map, and
 * computeInstanceIdentifier hashes that map. The last step must follow the second, since it is
 * derived from the map the second fills.
 */
#include "kits/platform/TRSApplicationIdentiferModel.h"

#include <algorithm>
#include <array>

#include "kits/platform/TRSAppIconUtility.h"
#include "kits/platform/TRSApplicationInfo.h"
#include "kits/platform/TRSEncoding.h"

std::optional<TRSApplicationIdentiferModel> TRSApplicationIdentiferModel::initWithInstallID(std::string installID,
                                                                                            const os::Bundle& bundle)
{
    TRSApplicationIdentiferModel model = withoutExecutableInfo(std::move(installID), bundle);
    // Short-circuits: the hash is computed only after the map has been filled, and a missing
    // executable or build id discards the whole model.
    if (!model.computeExecutableInfo() || !model.computeInstanceIdentifier())
        return std::nullopt;
    return model;
}

TRSApplicationIdentiferModel TRSApplicationIdentiferModel::withoutExecutableInfo(std::string installID,
                                                                                const os::Bundle& bundle)
{
    TRSApplicationIdentiferModel model;
    model.icon_ = TRSAppIconUtility(bundle).applicationIcon();
    model.installID_ = std::move(installID);
    model.bundleIdentifier_ = TRSApplicationBundleIdentifier(bundle);
    return model;
}

bool TRSApplicationIdentiferModel::computeExecutableInfo()
{
    const auto executable = os::process::ElfImage::mainExecutable();
    return executable && computeExecutableInfo(*executable);
}

bool TRSApplicationIdentiferModel::computeExecutableInfo(const os::process::ElfImage& executable)
{
    const std::span<const std::uint8_t> buildId = executable.buildId();
    if (buildId.empty())
        return false;
    std::array<std::uint8_t, 16> uuid{};
    // Copies at most 16 bytes: a 20-byte build id keeps its first 16, and an 8-byte one leaves the
    // last 8 as the zeros from the initializer.
    std::copy_n(buildId.begin(), std::min(buildId.size(), uuid.size()), uuid.begin());
    std::map<std::string, std::string> map;
    // A fresh map replaces any earlier one, so the result holds only this image's single
    // architecture.
    map[executable.architectureName()] = TRSHexFromUUIDBytes(uuid.data());
    architectureUUIDMap_ = std::move(map);
    return true;
}

bool TRSApplicationIdentiferModel::computeInstanceIdentifier()
{
    std::string uuids;
    // std::map iterates in key order, so "arm64" would come before "x86_64"; with the one entry
    // filled here the hash input is that single hex string.
    for (const auto& [architecture, uuid] : architectureUUIDMap_)
        uuids += uuid;
    instanceIdentifier_ = TRSSHA1HexFromBytes(uuids.data(), uuids.size());
    // Always true: an empty map still yields a hash, taken over no bytes.
    return true;
}
