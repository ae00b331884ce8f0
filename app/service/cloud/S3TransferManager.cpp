/*
 * Uploads one object to S3 with a single SigV4-signed PUT, retrying on lost connections, server
 * errors and expired tokens. upload() builds a Transfer and hashes the body on the global queue,
 * unless both the bytes and their hash are given. It hands the result to begin(), which checks the
 * length. start() then asks the credentials provider, send() signs the headers and runs the
 * blocking libcurl PUT on a worker, and answered() on the main queue either finishes or schedules
 * another start(). Each callback holds the Transfer by shared_ptr, so it lives until its done
 * block has run.
 */
#include "app/service/cloud/S3TransferManager.h"

#include <algorithm>
#include <utility>
#include <vector>

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <QByteArray>
#include <QFile>
#include <QUrl>
#include <QXmlStreamReader>

#include "app/service/cloud/CloudServiceConfiguration.h"
#include "app/service/cloud/CognitoCredentialsProvider.h"
#include "app/service/cloud/SignatureV4.h"
#include "os/base/DispatchQueue.h"
#include "os/base/Curl.h"
#include "os/base/Hash.h"
#include "os/base/Log.h"

namespace cloud {

namespace {

// A transfer that makes no progress at all for this long ends as no connection.
constexpr int kTransferTimeoutMilliseconds = 120 * 1000;
// The file is hashed in blocks of this size.
constexpr std::size_t kBodyBlockBytes = std::size_t{1} << 20;

using DoneBlock = std::function<void(const std::optional<os::Error>& error)>;

// The code is one of the manager's constants or, for a refusal, the HTTP status.
os::Error transferError(std::int64_t code, std::string description, os::Value::Dictionary userInfo = {})
{
    userInfo.set(os::Error::kLocalizedDescriptionKey, std::move(description));
    return os::Error(S3TransferManager::kErrorDomain, code, std::move(userInfo));
}

// S3's <Error><Code/><Message/></Error>; empty strings where the body has none.
std::pair<std::string, std::string> s3ErrorOf(const QByteArray& body)
{
    std::string code;
    std::string message;
    // Every start element at any depth is examined, and a later Code or Message overwrites an
    // earlier one. A body that is not XML ends the loop with whatever was found so far.
    QXmlStreamReader xml(body);
    while (!xml.atEnd()) {
        if (xml.readNext() != QXmlStreamReader::StartElement)
            continue;
        if (xml.name() == QLatin1String("Code"))
            code = xml.readElementText().toStdString();
        else if (xml.name() == QLatin1String("Message"))
            message = xml.readElementText().toStdString();
    }
    return {code, message};
}

// The file's length and the SHA-256 of its bytes in hexadecimal, or why they
// could not be had.
struct Body {
    // When set, length and sha256 are not to be used.
    std::optional<os::Error> error;
    std::int64_t length = 0;
    std::string sha256;
};

os::Error unreadable(const std::filesystem::path& path, const std::string& why = {})
{
    // The path also goes into userInfo, under the file-path key.
    return transferError(S3TransferManager::kErrorUnreadableBody,
                         "Cannot read the file " + path.string() + (why.empty() ? "" : ": " + why),
                         {{os::Error::kFilePathKey, path.string()}});
}

// Reads the file once, in blocks, unless its hash is known; the length is
// the opened file's. Bytes in memory are hashed where they are.
Body inspectBody(const std::filesystem::path& path, const std::optional<QByteArray>& bytes,
                 const std::optional<std::string>& knownSha256)
{
    Body body;
    // For bytes in memory the length is their size, and a given hash is used without hashing them
    // again.
    if (bytes) {
        body.length = bytes->size();
        body.sha256 = knownSha256 ? *knownSha256
                                  : os::hash::hexString(os::hash::sha256(std::string_view(
                                        bytes->constData(), static_cast<std::size_t>(bytes->size()))));
        return body;
    }
    QFile file(QString::fromStdString(path.string()));
    std::error_code ec;
    // A directory, a file that cannot be opened and a sequential device all count as unreadable,
    // because a length must be known before the PUT is signed.
    if (std::filesystem::is_directory(path, ec) || !file.open(QIODevice::ReadOnly) || file.isSequential()) {
        body.error = unreadable(path, file.errorString().toStdString());
        return body;
    }
    body.length = file.size();
    // With the caller's hash, the file is opened only for its length.
    if (knownSha256) {
        body.sha256 = *knownSha256;
        return body;
    }
    os::hash::Sha256Stream hash;
    std::vector<char> block(kBodyBlockBytes);
    std::int64_t read = 0;
    for (;;) {
        const qint64 got = file.read(block.data(), static_cast<qint64>(block.size()));
        // A read error in any block ends the inspection with the file's error text.
        if (got < 0) {
            body.error = unreadable(path, file.errorString().toStdString());
            return body;
        }
        if (got == 0)
            break;
        hash.update(os::hash::ByteView(reinterpret_cast<const std::uint8_t*>(block.data()), static_cast<std::size_t>(got)));
        read += got;
    }
    // If the file grew or shrank while it was hashed, the hash would not describe the length. For
    // example, 3 MiB at open but 2.5 MiB read fails here.
    if (read != body.length) {
        body.error = unreadable(path, "it changed while it was read");
        return body;
    }
    body.sha256 = os::hash::hexString(hash.finish());
    return body;
}

// What one PUT came to: S3's status and body, or why there was no answer.
struct PutOutcome {
    int status = 0; // 0: no answer
    std::string body;
    std::string connectionError;
    std::optional<os::Error> unreadable; // the file could not be sent as hashed
};

// S3's reply is kept up to 1 MiB; anything beyond that is read and dropped, so the transfer still
// completes.
constexpr std::size_t kMaximumReplyBytes = std::size_t{1} << 20;
// Progress goes to the main queue at most every this many bytes.
constexpr std::int64_t kProgressStepBytes = 256 * 1024;

// Shared by the three libcurl callbacks of one PUT through their data pointers. It lives on
// putFile's stack for the whole transfer.
struct PutState {
    FILE* file = nullptr;
    const char* memory = nullptr; // the bytes sent when they are in memory, else from `file`
    std::int64_t remaining = 0;
    std::string reply;
    std::function<void(std::int64_t)> progress;
    std::int64_t lastReported = 0;
    bool readFailed = false;
};

std::size_t readBody(char* buffer, std::size_t size, std::size_t count, void* context)
{
    auto* state = static_cast<PutState*>(context);
    // Never hands curl more than the signed length, even if the file has grown, because
    // `remaining` counts what is left of `length`.
    const std::size_t wanted = std::min<std::size_t>(size * count, static_cast<std::size_t>(state->remaining));
    // Returning zero tells curl that the body is complete.
    if (wanted == 0)
        return 0;
    if (state->memory != nullptr) {
        std::memcpy(buffer, state->memory, wanted);
        state->memory += wanted;
        state->remaining -= static_cast<std::int64_t>(wanted);
        return wanted;
    }
    // A short read is passed on as it is; only a read of nothing while bytes remain aborts.
    const std::size_t got = std::fread(buffer, 1, wanted, state->file);
    if (got == 0) { // the file shrank or failed: end the PUT, never send less than signed
        state->readFailed = true;
        // The abort makes easy_perform fail, and readFailed lets putFile report that as an
        // unreadable file rather than a connection error.
        return CURL_READFUNC_ABORT;
    }
    state->remaining -= static_cast<std::int64_t>(got);
    return got;
}

std::size_t keepReply(char* data, std::size_t size, std::size_t count, void* context)
{
    auto* state = static_cast<PutState*>(context);
    const std::size_t bytes = size * count;
    // The full count is returned even while bytes are dropped, which keeps curl from ending the
    // transfer with a write error.
    if (state->reply.size() < kMaximumReplyBytes)
        state->reply.append(data, std::min(bytes, kMaximumReplyBytes - state->reply.size()));
    return bytes;
}

int reportProgress(void* context, curl_off_t, curl_off_t, curl_off_t, curl_off_t sent)
{
    auto* state = static_cast<PutState*>(context);
    // Reports only once per 256 KiB step: 100 KiB and then 300 KiB sent give one report, at 300
    // KiB. This runs on the worker thread, and the progress function posts to the main queue.
    if (sent - state->lastReported >= kProgressStepBytes) {
        state->lastReported = sent;
        state->progress(sent);
    }
    // A non-zero return would abort the transfer.
    return 0;
}

// Closes the file a PUT streams from, if it has one.
void closeBody(PutState& state)
{
    if (state.file != nullptr)
        std::fclose(std::exchange(state.file, nullptr));
}

// One PUT of `length` bytes, streamed by libcurl on the calling thread, as
// `curl -T` does: from `bytes` when they are given (as long as `length`),
// else from the file. Blocks until S3 has answered.
PutOutcome putFile(const std::string& url, const std::vector<std::string>& headerLines,
                   const std::filesystem::path& path, const std::optional<QByteArray>& bytes, std::int64_t length,
                   std::function<void(std::int64_t)> progress)
{
    PutOutcome outcome;
    // Without libcurl the outcome is a connection error with status 0, which answered() retries
    // like a lost connection.
    if (!os::curl::library()) {
        outcome.connectionError = os::curl::loadError().localizedDescription();
        return outcome;
    }
    PutState state;
    state.progress = std::move(progress);
    state.remaining = length;
    if (bytes) {
        state.memory = bytes->constData();
    } else {
        state.file = std::fopen(path.c_str(), "rb");
        if (state.file == nullptr) {
            outcome.unreadable = unreadable(path, std::strerror(errno));
            return outcome;
        }
        struct stat status {};
        // The file on this new handle must still have the length that was hashed and signed.
        if (::fstat(::fileno(state.file), &status) != 0 || status.st_size != length) {
            closeBody(state);
            outcome.unreadable = unreadable(path, "it is no longer the size it had");
            return outcome;
        }
    }
    CURL* curl = os::curl::api().easy_init();
    if (curl == nullptr) {
        closeBody(state);
        outcome.connectionError = "libcurl could not start a transfer";
        return outcome;
    }
    curl_slist* headers = nullptr;
    for (const std::string& line : headerLines)
        headers = os::curl::api().slist_append(headers, line.c_str());
    os::curl::api().easy_setopt(curl, CURLOPT_URL, url.c_str());
    // UPLOAD with INFILESIZE_LARGE makes curl send a PUT with this Content-Length, which is why
    // send() leaves that header out of the lines.
    os::curl::api().easy_setopt(curl, CURLOPT_UPLOAD, 1L);
    os::curl::api().easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(length));
    os::curl::api().easy_setopt(curl, CURLOPT_READFUNCTION, readBody);
    os::curl::api().easy_setopt(curl, CURLOPT_READDATA, &state);
    os::curl::api().easy_setopt(curl, CURLOPT_WRITEFUNCTION, keepReply);
    os::curl::api().easy_setopt(curl, CURLOPT_WRITEDATA, &state);
    os::curl::api().easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, reportProgress);
    os::curl::api().easy_setopt(curl, CURLOPT_XFERINFODATA, &state);
    // The transfer-info callback runs only while NOPROGRESS is off.
    os::curl::api().easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    os::curl::api().easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    // NOSIGNAL stops curl from using signals for its timeouts, as a transfer on a worker thread
    // needs.
    os::curl::api().easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // Only http and https URLs are allowed; any other scheme fails the transfer.
    os::curl::api().easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    os::curl::api().easy_setopt(curl, CURLOPT_UPLOAD_BUFFERSIZE, 512L * 1024);
    // No progress at all for this long ends the attempt as no connection.
    os::curl::api().easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    os::curl::api().easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(kTransferTimeoutMilliseconds / 1000));
    // Connecting gets the same 120 seconds.
    os::curl::api().easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, static_cast<long>(kTransferTimeoutMilliseconds / 1000));
    const CURLcode result = os::curl::api().easy_perform(curl);
    long code = 0;
    // Read before cleanup; it stays 0 when no response arrived.
    os::curl::api().easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
    os::curl::api().slist_free_all(headers);
    os::curl::api().easy_cleanup(curl);
    closeBody(state);
    // A read failure takes precedence over the curl result, which is only the abort it caused.
    if (state.readFailed) {
        outcome.unreadable = unreadable(path, "it changed while it was sent");
        return outcome;
    }
    // Any other curl failure leaves the status at 0, meaning no answer.
    if (result != CURLE_OK) {
        outcome.connectionError = os::curl::api().easy_strerror(result);
        return outcome;
    }
    // Every HTTP status, 4xx and 5xx included, comes back here; answered() decides what it means.
    outcome.status = static_cast<int>(code);
    outcome.body = std::move(state.reply);
    return outcome;
}

} // namespace

// What the transfers share with the manager: they keep it alive until they
// end, so a manager may go while its transfers finish.
struct TransferCore {};

// One upload, passed between the main and worker queues by shared_ptr captures. begin() sets
// bodyLength and bodySha256 once, before any PUT reads them.
struct Transfer : std::enable_shared_from_this<Transfer> {
    std::shared_ptr<TransferCore> core;
    std::shared_ptr<const CloudServiceConfiguration> configuration;
    S3UploadRequest request;
    DoneBlock done;
    int maximumAttempts = S3TransferManager::kDefaultMaximumAttempts;
    os::Seconds retryDelay{S3TransferManager::kDefaultRetryDelaySeconds};

    std::int64_t bodyLength = 0;
    std::string bodySha256;
    int attempt = 0;
    // The bytes reported so far: an attempt reports only what goes beyond it.
    std::int64_t reported = 0;

    // Trailing slashes of the bucket are dropped, so exactly one slash separates it from the key.
    // Bucket "a/b/" and key "c.txt" give "a/b/c.txt" before encoding.
    std::string objectPath() const
    {
        std::string bucket = request.bucket;
        while (!bucket.empty() && bucket.back() == '/')
            bucket.pop_back();
        return SignatureV4::uriEncodePath(bucket + "/" + request.key);
    }

    os::Error lengthMismatch(std::int64_t length) const
    {
        return transferError(S3TransferManager::kErrorContentLengthMismatch,
                             "The file " + request.body.string() + " holds " + std::to_string(length) +
                                 " bytes, not " + std::to_string(bodyLength),
                             {{S3TransferManager::kKeyKey, request.key}});
    }

    // Runs done at most once, because it is exchanged out before it is called; a later finish()
    // only logs.
    void finish(std::optional<os::Error> error)
    {
        if (error)
            os::log("S3 upload of " + request.key + " failed: " + error->localizedDescription());
        if (done) {
            auto block = std::exchange(done, nullptr);
            block(error);
        }
    }

    // Takes what is known of the body: its PUT starts, or the transfer ends
    // with why it cannot.
    void begin(Body body)
    {
        if (body.error) {
            finish(body.error);
            return;
        }
        // A caller-given contentLength must match what was found. Without one, the found length is
        // used and the check passes. For example, contentLength 1000 with a 998-byte file fails,
        // naming 998.
        bodyLength = request.contentLength.value_or(body.length);
        if (body.length != bodyLength) {
            finish(lengthMismatch(body.length));
            return;
        }
        bodySha256 = std::move(body.sha256);
        start();
    }

    void start()
    {
        // Counts every attempt, the first included; answered() compares it with maximumAttempts.
        ++attempt;
        auto self = shared_from_this();
        // The captured self keeps the transfer alive while the provider works. A credentials
        // failure ends the upload without a retry.
        configuration->credentialsProvider->credentials([self](const os::Result<Credentials>& credentials) {
            if (!credentials.ok()) {
                self->finish(credentials.error());
                return;
            }
            self->send(credentials.value());
        });
    }

    void send(const Credentials& credentials)
    {
        // objectPath is already percent-encoded, hence fromEncoded. StrictMode rejects a malformed
        // endpoint instead of repairing it.
        const QUrl url = QUrl::fromEncoded(QByteArray::fromStdString(configuration->s3Endpoint + objectPath()),
                                           QUrl::StrictMode);
        if (!url.isValid() || url.host().isEmpty()) {
            finish(transferError(S3TransferManager::kErrorNoConfiguration,
                                 "Invalid S3 endpoint " + configuration->s3Endpoint));
            return;
        }
        // The Host value carries the port only when it is not the scheme's default, and the same
        // value is signed and sent: https on 8443 gives "host:8443", https on 443 gives just
        // "host".
        std::string host = url.host(QUrl::FullyEncoded).toStdString();
        const int defaultPort = url.scheme() == QLatin1String("https") ? 443 : 80;
        if (url.port() != -1 && url.port() != defaultPort)
            host += ":" + std::to_string(url.port());

        // One timestamp feeds both the date header and the signature, which must agree.
        const os::Date now = os::Date::now();
        // These pairs are both signed and sent. The payload header carries the body's SHA-256,
        // which the signature also covers.
        SignatureV4::Pairs headers = {
            {S3TransferManager::kHostHeader, host},
            {SignatureV4::kDateHeader, SignatureV4::amzDate(now)},
            {SignatureV4::kContentSha256Header, bodySha256},
            {S3TransferManager::kContentLengthHeader, std::to_string(bodyLength)},
        };
        // Temporary credentials need their session token among the signed headers; an empty token
        // is left out.
        if (!credentials.sessionToken.empty())
            headers.emplace_back(SignatureV4::kSecurityTokenHeader, credentials.sessionToken);
        if (!request.acl.empty())
            headers.emplace_back(S3TransferManager::kACLHeader, request.acl);
        const SignatureV4 signer(credentials.accessKeyId, credentials.secretKey, configuration->region,
                                 S3TransferManager::kService);
        // Signs the method, the encoded path, an empty query, the headers and the payload hash.
        const std::string authorization = signer.authorization(
            {"PUT", url.path(QUrl::FullyEncoded).toStdString(), {}, headers, bodySha256}, now);

        std::vector<std::string> lines;
        for (const auto& [name, value] : headers) {
            if (name != S3TransferManager::kContentLengthHeader) // curl sends the length it is given
                lines.push_back(name + ": " + value);
        }
        lines.push_back("Authorization: " + authorization);
        lines.push_back("Content-Type:"); // none, as the objects have always had
        // An empty value makes curl drop its own default Accept header.
        lines.push_back("Accept:");

        // The PUT blocks a worker of the pool while it streams the file; its
        // progress and its end come back to the main queue.
        auto self = shared_from_this();
        const std::string address = url.toString(QUrl::FullyEncoded).toStdString();
        // address and lines move into the task, so nothing on send()'s stack is used once it
        // returns.
        os::DispatchQueue::global().async([self, address, lines = std::move(lines)] {
            PutOutcome outcome = putFile(address, lines, self->request.body, self->request.bodyBytes, self->bodyLength,
                                         [self](std::int64_t sent) {
                                             // Each report hops to the main queue, where
                                             // progress() and the caller's uploadProgress run.
                                             os::DispatchQueue::main().async([self, sent] { self->progress(sent); });
                                         });
            os::DispatchQueue::main().async([self, outcome = std::move(outcome)] { self->answered(outcome); });
        });
    }

    // Turns per-attempt byte counts into increments across all attempts, capped at bodyLength. If
    // attempt 1 reports 512 KiB and fails, attempt 2's reports up to 512 KiB are ignored, and its
    // 768 KiB report adds 256 KiB.
    void progress(std::int64_t sentInAttempt)
    {
        sentInAttempt = std::min<std::int64_t>(sentInAttempt, bodyLength);
        if (sentInAttempt <= reported)
            return;
        const std::int64_t now = sentInAttempt - reported;
        reported = sentInAttempt;
        if (request.uploadProgress)
            request.uploadProgress(now, reported, bodyLength);
    }

    void answered(const PutOutcome& outcome)
    {
        if (outcome.unreadable) {
            finish(*outcome.unreadable);
            return;
        }
        const int status = outcome.status;
        const QByteArray replyBody = QByteArray::fromStdString(outcome.body);
        if (status >= 200 && status < 300) {
            // On success any bytes not yet reported are reported, so the caller's total reaches
            // bodyLength even when curl's last report fell short of a step.
            progress(bodyLength);
            finish(std::nullopt);
            return;
        }

        bool retry = false;
        os::Error error;
        // No HTTP answer, whether a connection error, a stall or missing libcurl, always counts as
        // retryable.
        if (status == 0) {
            retry = true;
            error = transferError(S3TransferManager::kErrorNoConnection, outcome.connectionError,
                                  {{S3TransferManager::kKeyKey, request.key}});
        } else {
            const auto [code, message] = s3ErrorOf(replyBody);
            // Server errors are retried and other refusals end the upload at once. The exception
            // is a 403 ExpiredToken, which drops the cached credentials so the next start()
            // fetches new ones.
            retry = status >= 500;
            if (status == 403 && code == S3TransferManager::kExpiredTokenCode) {
                configuration->credentialsProvider->invalidate();
                retry = true;
            }
            os::Value::Dictionary userInfo{{S3TransferManager::kKeyKey, request.key}};
            if (!code.empty())
                userInfo.set(S3TransferManager::kS3ErrorCodeKey, code);
            // A refusal's code is the HTTP status, and its text is S3's Message or else the bare
            // status.
            error = transferError(status, message.empty() ? "S3 answered HTTP " + std::to_string(status) : message,
                                  std::move(userInfo));
        }

        // attempt includes the one just made: with maximumAttempts 3, the third failure ends the
        // transfer.
        if (!retry || attempt >= maximumAttempts) {
            finish(error);
            return;
        }
        os::log("S3 upload of " + request.key + ": " + error.localizedDescription() + ", retrying");
        auto self = shared_from_this();
        // The wait grows linearly with the attempt count. With a 2 s delay, the retry after
        // attempt 1 waits 2 s and the one after attempt 2 waits 4 s. A zero or negative delay
        // retries on the next turn of the main queue.
        const os::Seconds delay = retryDelay * attempt;
        if (delay.count() <= 0)
            os::DispatchQueue::main().async([self] { self->start(); });
        else
            os::DispatchQueue::main().after(delay, [self] { self->start(); });
    }
};

// These settings are copied into each Transfer at upload(), so changing them later affects only
// new uploads.
struct S3TransferManager::Impl {
    std::shared_ptr<const CloudServiceConfiguration> configuration;
    std::shared_ptr<TransferCore> core = std::make_shared<TransferCore>();
    int maximumAttempts = kDefaultMaximumAttempts;
    os::Seconds retryDelay{kDefaultRetryDelaySeconds};
};

// Built with no configuration, so each of its uploads takes the default configuration as it stands
// at that upload().
S3TransferManager& S3TransferManager::defaultS3TransferManager()
{
    // Never destroyed: transfers may still run while the process ends.
    static S3TransferManager* const manager = new S3TransferManager(nullptr);
    return *manager;
}

S3TransferManager::S3TransferManager(std::shared_ptr<const CloudServiceConfiguration> configuration)
    : impl_(std::make_unique<Impl>())
{
    impl_->configuration = std::move(configuration);
}

S3TransferManager::~S3TransferManager() = default;

void S3TransferManager::setMaximumAttempts(int attempts)
{
    // At least one attempt is always made; 0 or a negative count becomes 1.
    impl_->maximumAttempts = std::max(1, attempts);
}

void S3TransferManager::setRetryDelay(os::Seconds delay)
{
    impl_->retryDelay = delay;
}

void S3TransferManager::upload(S3UploadRequest request, DoneBlock done)
{
    auto transfer = std::make_shared<Transfer>();
    transfer->core = impl_->core;
    // A manager's own configuration wins; otherwise the process default is read at each upload.
    transfer->configuration =
        impl_->configuration ? impl_->configuration : CloudServiceConfiguration::defaultConfiguration();
    transfer->request = std::move(request);
    transfer->done = std::move(done);
    transfer->maximumAttempts = impl_->maximumAttempts;
    transfer->retryDelay = impl_->retryDelay;

    // A missing configuration ends the transfer through the main queue, so done never runs inside
    // upload().
    if (!transfer->configuration || !transfer->configuration->credentialsProvider ||
        transfer->configuration->s3Endpoint.empty()) {
        os::DispatchQueue::main().async([transfer] {
            transfer->finish(transferError(kErrorNoConfiguration, "No cloud service configuration"));
        });
        return;
    }

    // The file is hashed off the main thread (unless the caller has its hash),
    // and the PUT's body streamed from it.
    const std::filesystem::path path = transfer->request.body;
    const std::optional<QByteArray> bytes = transfer->request.bodyBytes;
    const std::optional<std::string> knownSha256 = transfer->request.payloadSha256;
    if (bytes && knownSha256) { // nothing to read: the PUT starts at once
        Body body = inspectBody(path, bytes, knownSha256);
        // With both given, only a contentLength mismatch can fail here. A matching body begins at
        // once, and begin() only asks for credentials, whose answer comes later.
        if (body.length == transfer->request.contentLength.value_or(body.length)) {
            transfer->begin(std::move(body));
            return;
        }
        // The caller hears of the failure after upload() has returned.
        os::DispatchQueue::main().async([transfer, body = std::move(body)]() mutable { transfer->begin(std::move(body)); });
        return;
    }
    // Hashing a file may take long, so it runs on the global queue, and begin() is called back on
    // the main queue.
    os::DispatchQueue::global().async([path, bytes, knownSha256, transfer = std::move(transfer)]() mutable {
        Body body = inspectBody(path, bytes, knownSha256);
        os::DispatchQueue::main().async([transfer = std::move(transfer), body = std::move(body)]() mutable {
            transfer->begin(std::move(body));
        });
    });
}

} // namespace cloud
