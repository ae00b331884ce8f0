#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QByteArray>

#include "os/base/Clock.h"
#include "os/base/Error.h"

namespace cloud {

struct CloudServiceConfiguration;

// One object to PUT.
struct S3UploadRequest {
    static constexpr const char* kPublicReadWrite = "public-read-write";

    // May hold a "/" ("vrln/uploads"): the object's path is "/<bucket>/<key>".
    std::string bucket;
    std::string key;
    // The file sent; it is streamed, never read whole, and must not change
    // while it is sent.
    std::filesystem::path body;
    // The bytes sent, when the caller holds them in memory: then no file is
    // read, and `body` only names them in errors. Shared, never copied.
    std::optional<QByteArray> bodyBytes;
    // The SHA-256 of the file's bytes (lower-case hexadecimal) when the caller
    // computed it already; else it is computed by reading the file once.
    std::optional<std::string> payloadSha256;
    // The canned ACL, sent as "x-amz-acl"; empty sends none.
    std::string acl = kPublicReadWrite;
    // The bytes expected; the file's size when not given.
    std::optional<std::int64_t> contentLength;
    // On the main thread: bytes just sent, sent so far and expected, of this
    // transfer. Never counts a byte twice, also across retries.
    std::function<void(std::int64_t sent, std::int64_t totalSent, std::int64_t totalExpected)> uploadProgress;
};

// S3 PUTs of files, signed with Signature Version 4 (with the session token
// and the payload's SHA-256) by credentials from the configuration's
// provider. The file is hashed off the main thread, in blocks, and the PUT's
// body is streamed from the file by the main thread's network access, so a
// transfer's memory does not grow with the file. Transient failures (no
// connection, 5xx, expired credentials) are retried a few times, each
// attempt reading the file anew.
class S3TransferManager {
public:
    static constexpr const char* kHostHeader = "host";
    static constexpr const char* kACLHeader = "x-amz-acl";
    static constexpr const char* kContentLengthHeader = "content-length";
    static constexpr const char* kService = "s3";
    // S3's error reply: <Error><Code>ExpiredToken</Code><Message>...</Message></Error>.
    static constexpr const char* kExpiredTokenCode = "ExpiredToken";

    // Errors: a refusal by S3 has the HTTP status as its code, with S3's error
    // code and message in the userInfo; the others have the codes below. A
    // credentials failure is handed on as the provider reported it.
    static constexpr const char* kErrorDomain = "S3TransferManager";
    static constexpr const char* kS3ErrorCodeKey = "Code";
    static constexpr const char* kKeyKey = "Key";
    static constexpr std::int64_t kErrorNoConnection = 1;
    static constexpr std::int64_t kErrorUnreadableBody = 2;
    static constexpr std::int64_t kErrorContentLengthMismatch = 3;
    static constexpr std::int64_t kErrorNoConfiguration = 4;

    static constexpr int kDefaultMaximumAttempts = 3;
    static constexpr double kDefaultRetryDelaySeconds = 0.5;

    // Over CloudServiceConfiguration::defaultConfiguration() as it is when
    // each transfer starts.
    static S3TransferManager& defaultS3TransferManager();

    explicit S3TransferManager(std::shared_ptr<const CloudServiceConfiguration> configuration);
    ~S3TransferManager();
    S3TransferManager(const S3TransferManager&) = delete;
    S3TransferManager& operator=(const S3TransferManager&) = delete;

    // Starts the transfer; `done` runs once on the main thread, with null on
    // success or the error that ended it. Main thread.
    void upload(S3UploadRequest request, std::function<void(const std::optional<os::Error>& error)> done);

    // Attempts of one transfer (at least 1) and the pause before the second;
    // each later pause is one delay longer. For transfers started afterwards.
    void setMaximumAttempts(int attempts);
    void setRetryDelay(os::Seconds delay);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace cloud
