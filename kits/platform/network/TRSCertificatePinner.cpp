/*
 * Pins server trust to the stored certificates. evaluateTrust() makes those certificates the only
 * anchors of a copy of the trust and evaluates it. dispositionForTrust() turns that outcome into a
 * challenge answer, and handleChallenge() passes the answer to the session's completion.
 */
#include "kits/platform/network/TRSCertificatePinner.h"

std::optional<os::Certificate> TRSCertificateFromBytes(const std::uint8_t* bytes, std::size_t length)
{
    return os::Certificate::fromDER(bytes, length);
}

std::int32_t TRSCertificatePinner::evaluateTrust(const os::ServerTrust& trust, os::ServerTrust::Result& result) const
{
    // With no certificates nothing can be pinned. The status is 0 and the result is kInvalid,
    // which dispositionForTrust() turns into a cancel.
    if (certificates_.empty()) {
        result = os::ServerTrust::kInvalid;
        return 0;
    }
    // Anchors are set on a copy, so the caller's trust keeps its own anchors.
    os::ServerTrust pinned = trust;
    std::int32_t status = pinned.setAnchorCertificates(certificates_);
    // If setting the anchors fails, the anchors-only step is skipped. Either failure leaves
    // kFatalTrustFailure with that step's status.
    if (status == 0)
        status = pinned.setAnchorCertificatesOnly(true);
    if (status != 0) {
        result = os::ServerTrust::kFatalTrustFailure;
        return status;
    }
    status = pinned.evaluate(result);
    // When evaluation fails, the result is forced to kInvalid, whatever evaluate() wrote.
    if (status != 0)
        result = os::ServerTrust::kInvalid;
    return status;
}

os::AuthChallengeDisposition TRSCertificatePinner::dispositionForTrust(const os::ServerTrust& trust) const
{
    os::ServerTrust::Result result = os::ServerTrust::kInvalid;
    const std::int32_t status = evaluateTrust(trust, result);
    // Example: status 0 with kProceed gives UseCredential, while status 0 with kInvalid (no
    // certificates) gives a cancel.
    return status == 0 && (result == os::ServerTrust::kProceed || result == os::ServerTrust::kUnspecified)
               ? os::AuthChallengeDisposition::UseCredential
               : os::AuthChallengeDisposition::CancelAuthenticationChallenge;
}

bool TRSCertificatePinner::handleChallenge(const os::ServerTrust& trust, BBXURLSession&,
                                           const BBXURLSessionDelegate::ChallengeCompletion& completion) const
{
    const os::AuthChallengeDisposition disposition = dispositionForTrust(trust);
    completion(disposition);
    return disposition == os::AuthChallengeDisposition::UseCredential;
}
