// S3 PUTs against the stand-in S3 and Cognito: what arrives (bytes, ACL, every
// signed header), progress, retries, refreshed credentials and bad bodies.
#include "app/service/cloud/S3TransferManager.h"

#include <QCoreApplication>
#include <QThread>
#include <fstream>
#include <numeric>
#include <vector>

#include <gtest/gtest.h>

#include "app/service/cloud/CloudServiceConfiguration.h"
#include "app/service/cloud/CognitoCredentialsProvider.h"
#include "app/service/cloud/SignatureV4.h"
#include "os/base/Hash.h"
#include "os/base/ManualClock.h"
#include "tests/support/QtEventually.h"
#include "tests/support/TestEnvironment.h"
#include "tests/support/standin/StandInCognito.h"
#include "tests/support/standin/StandInS3.h"

namespace {

using cloud::S3TransferManager;
using cloud::S3UploadRequest;
using kestrin::standin::StandInCognito;
using kestrin::standin::StandInS3;
using kestrin::testing::spinUntil;

// The bucket name contains a slash, and stored objects are looked up as bucket + "/" + key.
constexpr const char* kBucket = "vrln/uploads";

// One progress report: the bytes in this report, the running total and the expected total.
struct Progress {
    std::int64_t sent, totalSent, totalExpected;
};

// Members are initialised in declaration order, so cognito and s3 must stay above configuration,
// which reads both URLs, and configuration must stay above manager.
struct S3TransferManagerTest : ::testing::Test {
    StandInCognito cognito;
    StandInS3 s3;
    std::shared_ptr<cloud::CloudServiceConfiguration> configuration = makeConfiguration(s3.url());
    S3TransferManager manager{configuration};
    std::filesystem::path folder = kestrin::testing::makeTemporaryDirectory("s3");

    // A zero retry delay keeps the retry tests fast.
    S3TransferManagerTest() { manager.setRetryDelay(os::Seconds(0)); }

    std::shared_ptr<cloud::CloudServiceConfiguration> makeConfiguration(const std::string& endpoint)
    {
        auto made = std::make_shared<cloud::CloudServiceConfiguration>();
        made->s3Endpoint = endpoint;
        // Each configuration gets its own provider, so managers built from different
        // configurations never share cached credentials.
        made->credentialsProvider =
            std::make_shared<cloud::CognitoCredentialsProvider>(cognito.url(), StandInCognito::kIdentityPoolId);
        return made;
    }

    std::filesystem::path writeFile(const std::string& name, const std::string& bytes)
    {
        const auto path = folder / name;
        // The temporary stream is flushed and closed at the end of this statement, so the file is
        // complete before its path is returned.
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }

    S3UploadRequest request(const std::string& key, const std::filesystem::path& body)
    {
        // Only bucket, key and body are set, and fields such as acl, contentLength and
        // payloadSha256 keep their defaults; the first test shows the default ACL arriving as
        // public-read-write.
        S3UploadRequest made;
        made.bucket = kBucket;
        made.key = key;
        made.body = body;
        return made;
    }

    // Runs one transfer to its end; `done` must come once, on the main thread.
    std::optional<os::Error> upload(S3UploadRequest request, S3TransferManager* through = nullptr)
    {
        int calls = 0;
        std::optional<os::Error> result;
        (through ? through : &manager)->upload(std::move(request), [&](const std::optional<os::Error>& error) {
            EXPECT_EQ(QThread::currentThread(), QCoreApplication::instance()->thread());
            ++calls;
            result = error;
        });
        // The 20 s limit covers the slow-reader and retry tests.
        EXPECT_TRUE(spinUntil([&] { return calls > 0; }, 20000));
        // After the first callback, the loop keeps running for 50 ms more so that a second,
        // duplicate callback would be caught by the count check.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        EXPECT_EQ(calls, 1);
        return result;
    }
};

std::string header(const StandInS3::Object& object, const std::string& name)
{
    // Names are compared exactly, so a lookup must use the form the server stores, as these tests
    // do with lowercase names.
    for (const auto& [key, value] : object.headers)
        if (key == name)
            return value;
    return "<none>";
}

TEST_F(S3TransferManagerTest, StoresTheBytesWithEveryHeaderSigned)
{
    // The length is given explicitly because the literal holds NUL bytes, where the const char*
    // constructor would stop at the first one.
    std::string bytes("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
    bytes += std::string(1000, '\xff');
    // The key holds spaces, '+', '@' and bytes above 0x7f, which all have to survive the request
    // path and the signature.
    const std::string key = "my shot+1@2x \xC3\xBC.png";

    ASSERT_EQ(upload(request(key, writeFile("a.png", bytes))), std::nullopt);

    const auto stored = s3.object(std::string(kBucket) + "/" + key);
    // On failure, the message reports how many PUTs the server refused.
    ASSERT_TRUE(stored) << "refusals: " << s3.refusals().size();
    EXPECT_EQ(stored->body, bytes);
    EXPECT_EQ(header(*stored, "x-amz-acl"), "public-read-write");
    EXPECT_EQ(header(*stored, "x-amz-security-token"), StandInCognito::kSessionToken);
    EXPECT_EQ(header(*stored, "x-amz-content-sha256"), os::hash::hexString(os::hash::sha256(bytes)));
    EXPECT_EQ(header(*stored, "content-length"), std::to_string(bytes.size()));
    // No content-type header is sent.
    EXPECT_EQ(header(*stored, "content-type"), "<none>");
    const std::string authorization = header(*stored, "authorization");
    // The signed header list is lowercase and sorted, and the credential scope names region
    // eu-central-1 and service s3.
    EXPECT_NE(authorization.find("/eu-central-1/s3/aws4_request, SignedHeaders=content-length;host;x-amz-acl;"
                                 "x-amz-content-sha256;x-amz-date;x-amz-security-token, Signature="),
              std::string::npos)
        << authorization;
    EXPECT_EQ(s3.keys(), std::vector<std::string>{std::string(kBucket) + "/" + key});
    EXPECT_TRUE(s3.refusals().empty());
}

TEST_F(S3TransferManagerTest, ProgressReachesTheTotalWithASlowReader)
{
    // 3 MiB read at 2 MiB/s takes about 1.5 s, so progress arrives in several reports.
    const std::string bytes(3 << 20, 'x');
    s3.setReadBytesPerSecond(2 << 20);
    std::vector<Progress> reports;
    auto put = request("big.png", writeFile("big.png", bytes));
    put.uploadProgress = [&](std::int64_t sent, std::int64_t totalSent, std::int64_t totalExpected) {
        EXPECT_EQ(QThread::currentThread(), QCoreApplication::instance()->thread());
        reports.push_back({sent, totalSent, totalExpected});
    };

    ASSERT_EQ(upload(std::move(put)), std::nullopt);

    ASSERT_GT(reports.size(), 1u);
    std::int64_t sum = 0;
    // Every report must carry new bytes, a running total equal to the sum so far, and the same
    // expected total.
    for (const auto& report : reports) {
        EXPECT_GT(report.sent, 0);
        sum += report.sent;
        EXPECT_EQ(report.totalSent, sum);
        EXPECT_EQ(report.totalExpected, static_cast<std::int64_t>(bytes.size()));
    }
    EXPECT_EQ(sum, static_cast<std::int64_t>(bytes.size()));
}

TEST_F(S3TransferManagerTest, RetriesTransientFailuresWithoutCountingBytesTwice)
{
    struct Case {
        const char* name;
        int refusals;
        int status;
        const char* code;
        int expectedCredentialFetches;
    };
    // The columns give the refused PUTs, their status and S3 error code, and the Cognito
    // credential fetches expected; only an ExpiredToken refusal forces a second fetch.
    const Case cases[] = {
        {"a 503 once", 1, 503, "SlowDown", 1},
        {"two 500s", 2, 500, "InternalError", 1},
        {"expired credentials", 1, 403, "ExpiredToken", 2},
    };
    const std::string bytes(200 * 1024, 'r');
    for (const auto& c : cases) {
        // New servers for each case let the counts start at zero.
        StandInCognito freshCognito;
        StandInS3 freshS3;
        auto config = std::make_shared<cloud::CloudServiceConfiguration>();
        config->s3Endpoint = freshS3.url();
        config->credentialsProvider =
            std::make_shared<cloud::CognitoCredentialsProvider>(freshCognito.url(), StandInCognito::kIdentityPoolId);
        S3TransferManager retrying(config);
        retrying.setRetryDelay(os::Seconds(0));
        freshS3.refuseNext(c.refusals, c.status, c.code);

        std::int64_t sum = 0;
        std::int64_t last = 0;
        auto put = request("retry.png", writeFile("retry.png", bytes));
        put.uploadProgress = [&](std::int64_t sent, std::int64_t totalSent, std::int64_t) {
            sum += sent;
            last = totalSent;
        };
        EXPECT_EQ(upload(std::move(put), &retrying), std::nullopt) << c.name;
        // Every refused PUT is retried, plus one final PUT that succeeds.
        EXPECT_EQ(freshS3.putCount(), c.refusals + 1) << c.name;
        EXPECT_TRUE(freshS3.object("vrln/uploads/retry.png")) << c.name;
        EXPECT_EQ(freshCognito.getCredentialsCount(), c.expectedCredentialFetches) << c.name;
        // Summed over all attempts, the reported bytes must equal the size exactly once.
        EXPECT_EQ(sum, static_cast<std::int64_t>(bytes.size())) << c.name;
        EXPECT_EQ(last, static_cast<std::int64_t>(bytes.size())) << c.name;
    }
}

TEST_F(S3TransferManagerTest, AFailingKeyIsReportedAfterTheRetries)
{
    // Every PUT to this key fails with 500, so all attempts are used up.
    s3.failKey("broken.png", 500);
    const auto error = upload(request("broken.png", writeFile("b.png", "bytes")));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain(), S3TransferManager::kErrorDomain);
    EXPECT_EQ(error->code(), 500);
    EXPECT_EQ(error->userInfo()[S3TransferManager::kS3ErrorCodeKey].stringValue(), "InternalError");
    EXPECT_EQ(s3.putCount(), S3TransferManager::kDefaultMaximumAttempts);

    // A refusal that no retry can mend is reported at once.
    s3.failKey("denied.png", 403);
    const auto denied = upload(request("denied.png", writeFile("d.png", "bytes")));
    ASSERT_TRUE(denied);
    EXPECT_EQ(denied->code(), 403);
    // A 403 adds exactly one PUT, because it is not retried.
    EXPECT_EQ(s3.putCount(), S3TransferManager::kDefaultMaximumAttempts + 1);

    // So is a PUT the stand-in refuses: here one without the ACL it requires.
    auto withoutACL = request("no-acl.png", writeFile("n.png", "bytes"));
    // Clearing acl means no x-amz-acl header is sent, and the server records the refusal reason
    // checked below.
    withoutACL.acl.clear();
    const auto refused = upload(std::move(withoutACL));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->code(), 403);
    EXPECT_EQ(s3.refusals().back().reason, "header not signed: x-amz-acl");
    // None of the three keys was stored.
    EXPECT_TRUE(s3.keys().empty());
}

TEST_F(S3TransferManagerTest, NoConnectionIsRetriedThenReported)
{
    std::string url;
    {
        StandInS3 gone;
        url = gone.url();
    }
    // Only S3 is unreachable here; the configuration still points at the working Cognito server.
    S3TransferManager unreachable(makeConfiguration(url));
    unreachable.setRetryDelay(os::Seconds(0));
    const auto error = upload(request("a.png", writeFile("a.png", "bytes")), &unreachable);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain(), S3TransferManager::kErrorDomain);
    EXPECT_EQ(error->code(), S3TransferManager::kErrorNoConnection);
}

TEST_F(S3TransferManagerTest, RefreshesCredentialsNearTheirExpiry)
{
    os::ManualClock clock;
    // With a 600 s lifetime, 400 s left is outside the 300 s margin and 200 s left is inside it.
    cognito.setCredentialLifetime(std::chrono::seconds(600));
    ASSERT_EQ(upload(request("one.png", writeFile("one.png", "1"))), std::nullopt);
    clock.advance(os::Seconds(200)); // 400 s left
    ASSERT_EQ(upload(request("two.png", writeFile("two.png", "2"))), std::nullopt);
    EXPECT_EQ(cognito.getCredentialsCount(), 1);
    clock.advance(os::Seconds(200)); // 200 s left: fetched anew before signing
    ASSERT_EQ(upload(request("three.png", writeFile("three.png", "3"))), std::nullopt);
    EXPECT_EQ(cognito.getCredentialsCount(), 2);
    EXPECT_EQ(cognito.getIdCount(), 1);
    EXPECT_EQ(s3.keys().size(), 3u);
}

TEST_F(S3TransferManagerTest, ABodyThatCannotBeSentIsAnErrorWithoutARequest)
{
    // The body file was never written.
    const auto missing = upload(request("missing.png", folder / "missing.png"));
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->code(), S3TransferManager::kErrorUnreadableBody);

    auto wrongLength = request("short.png", writeFile("short.png", "12345"));
    // Nine bytes are claimed for a five-byte file.
    wrongLength.contentLength = 9;
    const auto mismatch = upload(std::move(wrongLength));
    ASSERT_TRUE(mismatch);
    EXPECT_EQ(mismatch->code(), S3TransferManager::kErrorContentLengthMismatch);

    // Neither check reached S3, and neither even fetched an identity from Cognito.
    EXPECT_EQ(s3.putCount(), 0);
    EXPECT_EQ(cognito.getIdCount(), 0);
}

TEST_F(S3TransferManagerTest, TheStreamedBodyMustBeWhatWasHashed)
{
    // Several of the network's upload blocks, hashed by the caller while it
    // wrote the file: stored as sent.
    std::string bytes(5 << 20, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>(i * 31 + (i >> 12));
    auto hashed = request("hashed.png", writeFile("hashed.png", bytes));
    // The hash comes from the caller instead of being computed by the manager.
    hashed.payloadSha256 = os::hash::hexString(os::hash::sha256(bytes));
    ASSERT_EQ(upload(std::move(hashed)), std::nullopt);
    EXPECT_EQ(s3.object(std::string(kBucket) + "/hashed.png")->body, bytes);

    // A file that changed after it was hashed is refused by S3, not stored.
    std::string changed = bytes;
    // Flips the low bit of one byte 4 MiB in, well after the first blocks have gone out, while the
    // hash still describes the original bytes.
    changed[4 << 20] ^= 1;
    auto stale = request("stale.png", writeFile("stale.png", changed));
    stale.payloadSha256 = os::hash::hexString(os::hash::sha256(bytes));
    const auto refused = upload(std::move(stale));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->code(), 400);
    EXPECT_EQ(refused->userInfo()[S3TransferManager::kS3ErrorCodeKey], os::Value("XAmzContentSHA256Mismatch"));
    EXPECT_FALSE(s3.object(std::string(kBucket) + "/stale.png"));
}

TEST_F(S3TransferManagerTest, BytesInMemoryGoUpWithoutTheirFile)
{
    // Several of the network's upload blocks; the file the request names is
    // never there, so every byte stored came from memory, and a retried
    // attempt sends them again from the first.
    std::string bytes(5 << 20, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>(i * 7 + (i >> 10));
    const std::string sha256 = os::hash::hexString(os::hash::sha256(bytes));
    struct Case {
        const char* key;
        bool hashGiven;
        int refusals;
    };
    for (const Case& c : {Case{"given.png", true, 0}, Case{"hashed.png", false, 0}, Case{"retried.png", true, 1}}) {
        SCOPED_TRACE(c.key);
        // A count of 0 refuses nothing.
        s3.refuseNext(c.refusals, 503, "SlowDown");
        auto put = request(c.key, folder / "never-written.png");
        put.bodyBytes = QByteArray::fromStdString(bytes);
        if (c.hashGiven)
            put.payloadSha256 = sha256;
        std::int64_t sent = 0;
        put.uploadProgress = [&](std::int64_t now, std::int64_t, std::int64_t) { sent += now; };
        ASSERT_EQ(upload(std::move(put)), std::nullopt);
        const auto stored = s3.object(std::string(kBucket) + "/" + c.key);
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->body, bytes);
        // The sent hash matches whether it was given or computed.
        EXPECT_EQ(header(*stored, "x-amz-content-sha256"), sha256);
        // Even with a retried attempt, the progress sum equals the size once.
        EXPECT_EQ(sent, static_cast<std::int64_t>(bytes.size()));
    }

    // A length the bytes do not have sends nothing.
    const int puts = s3.putCount();
    auto wrongLength = request("short.png", folder / "short.png");
    wrongLength.bodyBytes = QByteArray("12345");
    wrongLength.payloadSha256 = os::hash::hexString(os::hash::sha256("12345"));
    // Nine is claimed, but the bytes hold five.
    wrongLength.contentLength = 9;
    const auto mismatch = upload(std::move(wrongLength));
    ASSERT_TRUE(mismatch);
    EXPECT_EQ(mismatch->code(), S3TransferManager::kErrorContentLengthMismatch);
    EXPECT_EQ(s3.putCount(), puts);
}

TEST_F(S3TransferManagerTest, TheDefaultManagerUsesTheDefaultConfigurationOfEachTransfer)
{
    // The shared manager reads the default configuration at each transfer, so changing it between
    // uploads takes effect.
    auto& shared = S3TransferManager::defaultS3TransferManager();
    cloud::CloudServiceConfiguration::setDefaultConfiguration(nullptr);
    const auto unconfigured = upload(request("a.png", writeFile("a.png", "a")), &shared);
    ASSERT_TRUE(unconfigured);
    EXPECT_EQ(unconfigured->code(), S3TransferManager::kErrorNoConfiguration);

    cloud::CloudServiceConfiguration::setDefaultConfiguration(configuration);
    EXPECT_EQ(upload(request("a.png", writeFile("a.png", "a")), &shared), std::nullopt);
    EXPECT_TRUE(s3.object("vrln/uploads/a.png"));
    // Reset the default so no later test uses this fixture's configuration, whose servers are
    // destroyed with the fixture.
    cloud::CloudServiceConfiguration::setDefaultConfiguration(nullptr);
}

} // namespace
