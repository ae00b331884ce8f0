#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "os/base/Value.h"

namespace os {

// An X.509 certificate made from DER bytes (an OpenSSL X509 underneath,
// shared between copies).
class Certificate {
public:
    // Null for bytes that are no DER certificate.
    static std::optional<Certificate> fromDER(const std::uint8_t* bytes, std::size_t length);
    static std::optional<Certificate> fromDER(const Value::Data& der) { return fromDER(der.data(), der.size()); }
    // Every certificate of a PEM text, in order.
    static std::vector<Certificate> fromPEM(std::string_view pem);

    Value::Data derData() const;
    // The subject's organisation (O) and common name (CN), empty when absent.
    std::string subjectOrganization() const;
    std::string subjectCommonName() const;

    // The OpenSSL X509 (struct x509_st*), owned by this object.
    void* handle() const { return x509_.get(); }
    // Takes a reference of its own to `x509`.
    static Certificate retaining(void* x509);

private:
    std::shared_ptr<void> x509_;
};

// The server's side of a TLS handshake, as a trust challenge hands it to its
// delegate: the chain the server sent and the host it must be valid for.
// Evaluation answers as the platform's trust evaluation does: a status (0, or
// an error status) and a result.
class ServerTrust {
public:
    // Trust results.
    enum Result : std::uint32_t {
        kInvalid = 0,
        kProceed = 1,
        kDeny = 3,
        kUnspecified = 4, // the chain leads to an anchor
        kRecoverableTrustFailure = 5,
        kFatalTrustFailure = 6,
        kOtherError = 7,
    };
    // Status of a parameter the evaluation cannot use.
    static constexpr std::int32_t kStatusParam = -50;

    // `chain[0]` is the server's own certificate.
    ServerTrust(std::vector<Certificate> chain, std::string host);

    const std::vector<Certificate>& certificates() const { return chain_; }
    const std::string& host() const { return host_; }

    // Anchors to evaluate against, in addition to the system's roots until
    // setAnchorCertificatesOnly(true) (which setting anchors implies, as on the
    // platform). Certificates without a handle give kStatusParam.
    std::int32_t setAnchorCertificates(std::vector<Certificate> anchors);
    std::int32_t setAnchorCertificatesOnly(bool only);
    // Where the system's roots come from; the system bundle when unset. For
    // tests that stand in for a public CA.
    static void setSystemAnchorsFileForTesting(std::optional<std::string> path);
    // That file, or nullopt for the system bundle.
    static std::optional<std::string> systemAnchorsFile();

    // Status 0 and kUnspecified when the chain leads to an anchor, is in date
    // and names the host; status 0 and kRecoverableTrustFailure otherwise.
    std::int32_t evaluate(Result& result) const;

    // Why a delegate that evaluated this trust may have refused it, read from
    // the chain alone, for a log: "the certificate of <host> ("<name>", issued
    // by "<issuer>") " and then that a certificate of the chain is out of
    // date, that it names other hosts, or else that it leads to none of the
    // roots the connection trusts.
    std::string refusalDescription() const;

private:
    std::vector<Certificate> chain_;
    std::string host_;
    std::vector<Certificate> anchors_;
    bool anchorsOnly_ = false;
};

} // namespace os
