#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "kits/crash/urlsession/BBXURLSessionDelegate.h"
#include "os/base/ServerTrust.h"

// A certificate from DER bytes; null for bytes that are none.
std::optional<os::Certificate> TRSCertificateFromBytes(const std::uint8_t* bytes, std::size_t length);

// Trusts a server only when its chain leads to one of the given roots.
class TRSCertificatePinner {
public:
    explicit TRSCertificatePinner(std::vector<os::Certificate> certificates) : certificates_(std::move(certificates)) {}

    static std::optional<os::Certificate> createCertificationWithData(const std::uint8_t* bytes, std::size_t length)
    {
        return TRSCertificateFromBytes(bytes, length);
    }

    const std::vector<os::Certificate>& certificates() const { return certificates_; }

    // The certificates become the trust's only anchors and it is evaluated.
    // With no certificates: status 0, result kInvalid (0). A failure to set
    // the anchors gives result kFatalTrustFailure and that status.
    std::int32_t evaluateTrust(const os::ServerTrust& trust, os::ServerTrust::Result& result) const;

    // UseCredential when the evaluation gives status 0 and kProceed or
    // kUnspecified; CancelAuthenticationChallenge otherwise.
    os::AuthChallengeDisposition dispositionForTrust(const os::ServerTrust& trust) const;

    // Completes with dispositionForTrust and answers whether it trusted.
    bool handleChallenge(const os::ServerTrust& trust, BBXURLSession& session,
                         const BBXURLSessionDelegate::ChallengeCompletion& completion) const;

private:
    std::vector<os::Certificate> certificates_;
};
