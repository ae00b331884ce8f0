/*
 * Declares the session metadata that heads each event log: a set of strings, some optional, plus a
 * core count, all read only through const accessors once construction is done. The event log asks
 * it for eventName() and for dictionaryRepresentationWithStartTime(), which combines the fields
 * with the log's start time. The advertising, jailbreak and platform-code queries return fixed
 * answers here: no identifier, false, false, false and 0.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "kits/TallyKit/TLYMetadataSerializable.h"

class Trestle;

// This session's description of the application, the device and the
// installation, fixed at creation; it heads every event log of the session.
class TLYMetadata final : public TLYMetadataSerializable {
public:
    // platform() returns kPlatform, so the accessor and the constant always agree.
    static constexpr const char* kGenerator = "Tally Mac SDK/1.3.4";
    static constexpr const char* kPlatform = "Mac";

    // All fields are set here; the class has no setters, so the values cannot change afterwards.
    TLYMetadata(Trestle& trestle, const std::optional<std::string>& betaToken);

    // The second part of "2:<token>"; nullopt for anything else.
    static std::optional<std::string> unwrapBetaToken(const std::string& betaToken);

    // Advertising information does not exist on this platform.
    static std::optional<std::string> identifierForAdvertising() { return std::nullopt; }
    static bool trackingForAdvertisingEnabled() { return false; }
    static bool advertisingSupportFrameworkLinked() { return false; }

    std::string eventName() const override { return "metadata"; }
    os::Value::Dictionary dictionaryRepresentationWithStartTime(std::uint64_t startTime) const override;

    const std::optional<std::string>& APIKey() const { return APIKey_; }
    const std::optional<std::string>& betaToken() const { return betaToken_; }
    const std::optional<std::string>& buildVersion() const { return buildVersion_; }
    const std::optional<std::string>& bundleIdentifier() const { return bundleIdentifier_; }
    const std::optional<std::string>& displayVersion() const { return displayVersion_; }
    const std::string& executionIdentifier() const { return executionIdentifier_; }
    const std::optional<std::string>& hostModel() const { return hostModel_; }
    const std::string& installationId() const { return installationId_; }
    const std::string& instanceIdentifier() const { return instanceIdentifier_; }
    // These are fixed answers with no check behind them: never jailbroken, and platform code 0.
    bool isJailbroken() const { return false; }
    const std::string& locale() const { return locale_; }
    std::uint32_t numberOfCores() const { return numberOfCores_; }
    const std::optional<std::string>& OSBuildVersion() const { return OSBuildVersion_; }
    const std::string& OSDisplayVersion() const { return OSDisplayVersion_; }
    std::string platform() const { return kPlatform; }
    std::uint32_t platformCode() const { return 0; }

private:
    // The optional fields can be absent. The executionIdentifier_, installationId_,
    // instanceIdentifier_, locale_ and OSDisplayVersion_ fields always hold a string, though it
    // may be empty.
    std::optional<std::string> APIKey_;
    std::optional<std::string> betaToken_;
    std::optional<std::string> buildVersion_;
    std::optional<std::string> bundleIdentifier_;
    std::optional<std::string> displayVersion_;
    std::string executionIdentifier_;
    std::optional<std::string> hostModel_;
    std::string installationId_;
    std::string instanceIdentifier_;
    std::string locale_;
    // Stays 0 unless the constructor sets it.
    std::uint32_t numberOfCores_ = 0;
    std::optional<std::string> OSBuildVersion_;
    std::string OSDisplayVersion_;
};
