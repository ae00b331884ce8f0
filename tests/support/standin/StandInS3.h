#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/standin/HttpServer.h"

namespace kestrin::standin {

// S3 for path-style PUT and GET on 127.0.0.1. Every PUT is checked as S3
// would check it for the uploads: the Signature Version 4 Authorization
// recomputed with the stand-in Cognito's keys, "x-amz-content-sha256" equal to
// the body's SHA-256, "x-amz-acl" "public-read-write", "x-amz-security-token"
// the stand-in Cognito's session token, "x-amz-date" within 15 minutes of
// os::Date::now(), and every one of those headers, "host" and
// "content-length" signed. A PUT that fails a check is refused with S3's XML
// error (403 SignatureDoesNotMatch, 400 XAmzContentSHA256Mismatch, ...) and
// recorded with its reason; one that passes is stored under its decoded path.
class StandInS3 {
public:
    static constexpr const char* kRegion = "eu-central-1";
    static constexpr const char* kRequiredACL = "public-read-write";
    static constexpr std::chrono::minutes kAllowedClockSkew{15};

    struct Object {
        std::string body; // empty for a body above the kept-body limit
        HeaderList headers; // as received, names in lower case
        std::size_t size = 0;
        std::string sha256; // of the body, lower-case hexadecimal
    };

    struct Refusal {
        std::string method;
        std::string path; // decoded, without the leading "/"
        int status = 0;
        std::string code; // S3's error code
        std::string reason;
    };

    StandInS3();
    explicit StandInS3(HttpServer::Options options);
    ~StandInS3();
    StandInS3(const StandInS3&) = delete;
    StandInS3& operator=(const StandInS3&) = delete;

    std::string url() const;
    HttpServer& server();

    // The object stored under `path`: bucket and key, "vrln/uploads/<key>".
    std::optional<Object> object(const std::string& path) const;
    // The paths of the stored objects, in the order first stored.
    std::vector<std::string> keys() const;
    std::vector<Refusal> refusals() const;
    // PUTs received, stored or refused.
    int putCount() const;

    // Every PUT of `key` (an object path as object() takes it, or the key
    // alone) that passes the checks is answered with `status` and not stored.
    void failKey(const std::string& key, int status);
    // The next `count` PUTs that pass the checks are answered `status` with
    // S3 error code `code` ("ExpiredToken", "InternalError") and not stored.
    void refuseNext(int count, int status, const std::string& code);
    // Reads request bodies at most this fast (0: as they come).
    void setReadBytesPerSecond(std::size_t bytesPerSecond);
    // Bodies above this many bytes are checked like any other but stored as
    // their size and SHA-256 alone (a benchmark's gigabyte need not be kept).
    void setKeptBodyLimit(std::size_t bytes);

    // Waits until at least `count` objects are stored; false on time-out.
    bool waitForObjects(std::size_t count, std::chrono::milliseconds timeout) const;

private:
    struct State;
    std::shared_ptr<State> state_;
    std::unique_ptr<HttpServer> server_;
};

} // namespace kestrin::standin
