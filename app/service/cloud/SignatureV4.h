#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "os/base/Date.h"
#include "os/base/Hash.h"

namespace cloud {

// Signature Version 4 (HMAC-SHA256) of one HTTP request, as S3 and the other
// Amazon services check it: the canonical request, the string to sign, the
// signing key of the day and the Authorization header. Pure computation, used
// by the S3 client to sign and by the stand-in S3 to check.
class SignatureV4 {
public:
    static constexpr const char* kAlgorithm = "AWS4-HMAC-SHA256";
    static constexpr const char* kTerminator = "aws4_request";
    static constexpr const char* kAuthorizationHeader = "authorization";
    static constexpr const char* kDateHeader = "x-amz-date";
    static constexpr const char* kContentSha256Header = "x-amz-content-sha256";
    static constexpr const char* kSecurityTokenHeader = "x-amz-security-token";
    static constexpr const char* kHostHeader = "host";

    using Pairs = std::vector<std::pair<std::string, std::string>>;

    struct Request {
        std::string method;
        // The path as it goes on the wire, already URI-encoded (uriEncodePath):
        // S3 signs it as sent, without encoding it a second time.
        std::string path;
        // Query parameters, not encoded.
        Pairs query;
        // Exactly the headers to sign, with their values as sent; names in any
        // case. A name given twice is signed as one header of joined values.
        Pairs headers;
        // Lower-case hexadecimal SHA-256 of the body.
        std::string payloadHash;
    };

    SignatureV4(std::string accessKeyId, std::string secretKey, std::string region, std::string service);

    // "AWS4-HMAC-SHA256 Credential=<key id>/<yyyymmdd>/<region>/<service>/aws4_request,
    // SignedHeaders=<names>, Signature=<hex>" for `request` signed at `date`.
    std::string authorization(const Request& request, os::Date date) const;
    // The hexadecimal signature alone.
    std::string signature(const Request& request, os::Date date) const;

    std::string stringToSign(const std::string& canonicalRequest, os::Date date) const;
    // "<yyyymmdd>/<region>/<service>/aws4_request"
    std::string credentialScope(os::Date date) const;
    os::hash::Sha256Digest signingKey(os::Date date) const;

    static std::string canonicalRequest(const Request& request);
    // The lower-case header names, sorted and joined by ";".
    static std::string signedHeaders(const Pairs& headers);

    // "20150830T123600Z" (UTC), the "x-amz-date" form.
    static std::string amzDate(os::Date date);
    // "20150830"
    static std::string dateStamp(os::Date date);
    // The date of an "x-amz-date" value; false for anything else.
    static bool parseAmzDate(std::string_view text, os::Date& date);

    // Percent-encodes every byte but the unreserved A-Z a-z 0-9 - _ . ~ (as
    // "%XX", upper case); "/" is kept when `keepSlash`.
    static std::string uriEncode(std::string_view text, bool keepSlash = false);
    // "/" followed by `path` with each of its "/"-separated segments encoded.
    static std::string uriEncodePath(std::string_view path);

    const std::string& accessKeyId() const { return accessKeyId_; }
    const std::string& region() const { return region_; }
    const std::string& service() const { return service_; }

private:
    std::string accessKeyId_;
    std::string secretKey_;
    std::string region_;
    std::string service_;
};

} // namespace cloud
