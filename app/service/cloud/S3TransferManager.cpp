#include "app/service/cloud/S3TransferManager.h"

#include <algorithm>
#include <utility>
#include <vector>

#include <QByteArray>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>
#include <QXmlStreamReader>

#include "app/service/cloud/CloudServiceConfiguration.h"
#include "app/service/cloud/CognitoCredentialsProvider.h"
#include "app/service/cloud/SignatureV4.h"
#include "os/base/DispatchQueue.h"
#include "os/base/Hash.h"
#include "os/base/Log.h"

namespace cloud {

namespace {

// A transfer that makes no progress at all for this long ends as no connection.
constexpr int kTransferTimeoutMilliseconds = 120 * 1000;
// The file is hashed in blocks of this size.
constexpr std::size_t kBodyBlockBytes = std::size_t{1} << 20;

using DoneBlock = std::function<void(const std::optional<os::Error>& error)>;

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
    std::optional<os::Error> error;
    std::int64_t length = 0;
    std::string sha256;
};

os::Error unreadable(const std::filesystem::path& path, const std::string& why = {})
{
    return transferError(S3TransferManager::kErrorUnreadableBody,
                         "Cannot read the file " + path.string() + (why.empty() ? "" : ": " + why),
                         {{os::Error::kFilePathKey, path.string()}});
}

// Reads the file once, in blocks, unless its hash is known; the length is
// the opened file's.
Body inspectBody(const std::filesystem::path& path, const std::optional<std::string>& knownSha256)
{
    Body body;
    QFile file(QString::fromStdString(path.string()));
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec) || !file.open(QIODevice::ReadOnly) || file.isSequential()) {
        body.error = unreadable(path, file.errorString().toStdString());
        return body;
    }
    body.length = file.size();
    if (knownSha256) {
        body.sha256 = *knownSha256;
        return body;
    }
    os::hash::Sha256Stream hash;
    std::vector<char> block(kBodyBlockBytes);
    std::int64_t read = 0;
    for (;;) {
        const qint64 got = file.read(block.data(), static_cast<qint64>(block.size()));
        if (got < 0) {
            body.error = unreadable(path, file.errorString().toStdString());
            return body;
        }
        if (got == 0)
            break;
        hash.update(os::hash::ByteView(reinterpret_cast<const std::uint8_t*>(block.data()), static_cast<std::size_t>(got)));
        read += got;
    }
    if (read != body.length) {
        body.error = unreadable(path, "it changed while it was read");
        return body;
    }
    body.sha256 = os::hash::hexString(hash.finish());
    return body;
}

} // namespace

// What the transfers share with the manager: they keep it alive until they
// end, so a manager may go while its transfers finish.
struct TransferCore {
    std::unique_ptr<QNetworkAccessManager> network;

    QNetworkAccessManager& accessManager()
    {
        if (!network)
            network = std::make_unique<QNetworkAccessManager>();
        return *network;
    }
};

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

    void finish(std::optional<os::Error> error)
    {
        if (error)
            os::log("S3 upload of " + request.key + " failed: " + error->localizedDescription());
        if (done) {
            auto block = std::exchange(done, nullptr);
            block(error);
        }
    }

    void start()
    {
        ++attempt;
        auto self = shared_from_this();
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
        const QUrl url = QUrl::fromEncoded(QByteArray::fromStdString(configuration->s3Endpoint + objectPath()),
                                           QUrl::StrictMode);
        if (!url.isValid() || url.host().isEmpty()) {
            finish(transferError(S3TransferManager::kErrorNoConfiguration,
                                 "Invalid S3 endpoint " + configuration->s3Endpoint));
            return;
        }
        std::string host = url.host(QUrl::FullyEncoded).toStdString();
        const int defaultPort = url.scheme() == QLatin1String("https") ? 443 : 80;
        if (url.port() != -1 && url.port() != defaultPort)
            host += ":" + std::to_string(url.port());

        const os::Date now = os::Date::now();
        SignatureV4::Pairs headers = {
            {S3TransferManager::kHostHeader, host},
            {SignatureV4::kDateHeader, SignatureV4::amzDate(now)},
            {SignatureV4::kContentSha256Header, bodySha256},
            {S3TransferManager::kContentLengthHeader, std::to_string(bodyLength)},
        };
        if (!credentials.sessionToken.empty())
            headers.emplace_back(SignatureV4::kSecurityTokenHeader, credentials.sessionToken);
        if (!request.acl.empty())
            headers.emplace_back(S3TransferManager::kACLHeader, request.acl);
        const SignatureV4 signer(credentials.accessKeyId, credentials.secretKey, configuration->region,
                                 S3TransferManager::kService);
        const std::string authorization = signer.authorization(
            {"PUT", url.path(QUrl::FullyEncoded).toStdString(), {}, headers, bodySha256}, now);

        // Each attempt streams the file from its start; a file that is no
        // longer what was hashed is not sent.
        auto file = std::make_unique<QFile>(QString::fromStdString(request.body.string()));
        if (!file->open(QIODevice::ReadOnly)) {
            finish(unreadable(request.body, file->errorString().toStdString()));
            return;
        }
        if (file->size() != bodyLength) {
            finish(lengthMismatch(file->size()));
            return;
        }

        QNetworkRequest put(url);
        for (const auto& [name, value] : headers) {
            if (name != S3TransferManager::kContentLengthHeader)
                put.setRawHeader(QByteArray::fromStdString(name), QByteArray::fromStdString(value));
        }
        put.setHeader(QNetworkRequest::ContentLengthHeader, static_cast<qint64>(bodyLength));
        put.setAttribute(QNetworkRequest::DoNotBufferUploadDataAttribute, true);
        put.setRawHeader("Authorization", QByteArray::fromStdString(authorization));
        put.setTransferTimeout(kTransferTimeoutMilliseconds);

        QNetworkReply* reply = core->accessManager().put(put, file.get());
        file.release()->setParent(reply); // read until the reply is done with it
        auto self = shared_from_this();
        QObject::connect(reply, &QNetworkReply::uploadProgress, reply,
                         [self](qint64 sent, qint64) { self->progress(sent); });
        QObject::connect(reply, &QNetworkReply::finished, reply, [self, reply] {
            reply->deleteLater();
            self->answered(*reply);
        });
    }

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

    void answered(QNetworkReply& reply)
    {
        const int status = reply.attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        const QByteArray replyBody = reply.readAll();
        if (reply.error() == QNetworkReply::NoError && status >= 200 && status < 300) {
            progress(bodyLength);
            finish(std::nullopt);
            return;
        }

        bool retry = false;
        os::Error error;
        if (status == 0) {
            retry = true;
            error = transferError(S3TransferManager::kErrorNoConnection, reply.errorString().toStdString(),
                                  {{S3TransferManager::kKeyKey, request.key}});
        } else {
            const auto [code, message] = s3ErrorOf(replyBody);
            retry = status >= 500;
            if (status == 403 && code == S3TransferManager::kExpiredTokenCode) {
                configuration->credentialsProvider->invalidate();
                retry = true;
            }
            os::Value::Dictionary userInfo{{S3TransferManager::kKeyKey, request.key}};
            if (!code.empty())
                userInfo.set(S3TransferManager::kS3ErrorCodeKey, code);
            error = transferError(status, message.empty() ? "S3 answered HTTP " + std::to_string(status) : message,
                                  std::move(userInfo));
        }

        if (!retry || attempt >= maximumAttempts) {
            finish(error);
            return;
        }
        os::log("S3 upload of " + request.key + ": " + error.localizedDescription() + ", retrying");
        auto self = shared_from_this();
        const os::Seconds delay = retryDelay * attempt;
        if (delay.count() <= 0)
            os::DispatchQueue::main().async([self] { self->start(); });
        else
            os::DispatchQueue::main().after(delay, [self] { self->start(); });
    }
};

struct S3TransferManager::Impl {
    std::shared_ptr<const CloudServiceConfiguration> configuration;
    std::shared_ptr<TransferCore> core = std::make_shared<TransferCore>();
    int maximumAttempts = kDefaultMaximumAttempts;
    os::Seconds retryDelay{kDefaultRetryDelaySeconds};
};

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
    transfer->configuration =
        impl_->configuration ? impl_->configuration : CloudServiceConfiguration::defaultConfiguration();
    transfer->request = std::move(request);
    transfer->done = std::move(done);
    transfer->maximumAttempts = impl_->maximumAttempts;
    transfer->retryDelay = impl_->retryDelay;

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
    const std::optional<std::string> knownSha256 = transfer->request.payloadSha256;
    os::DispatchQueue::global().async([path, knownSha256, transfer = std::move(transfer)]() mutable {
        Body body = inspectBody(path, knownSha256);
        os::DispatchQueue::main().async([transfer = std::move(transfer), body = std::move(body)]() mutable {
            if (body.error) {
                transfer->finish(body.error);
                return;
            }
            const auto expected = transfer->request.contentLength;
            transfer->bodyLength = expected ? *expected : body.length;
            if (body.length != transfer->bodyLength) {
                transfer->finish(transfer->lengthMismatch(body.length));
                return;
            }
            transfer->bodySha256 = std::move(body.sha256);
            transfer->start();
        });
    });
}

} // namespace cloud
