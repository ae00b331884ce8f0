// The stand-in S3 refuses what real S3 would refuse of an upload PUT, so that
// the transfer tests passing means the requests are right.
#include "tests/support/standin/StandInS3.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <functional>

#include <gtest/gtest.h>

#include "app/service/cloud/SignatureV4.h"
#include "os/base/Hash.h"
#include "tests/support/QtEventually.h"
#include "tests/support/standin/StandInCognito.h"

namespace {

using cloud::SignatureV4;
using kestrin::standin::StandInCognito;
using kestrin::standin::StandInS3;
using kestrin::testing::spinUntil;

// What a test may change in an otherwise valid PUT before it is signed and sent.
struct Put {
    std::string secretKey = StandInCognito::kSecretKey;
    std::string body = "object bytes";
    std::string signedHash = os::hash::hexString(os::hash::sha256(std::string("object bytes")));
    std::string acl = "public-read-write";
    std::string token = StandInCognito::kSessionToken;
    os::Date date = os::Date::now();
};

struct Reply {
    int status = 0;
    QByteArray body;
};

Reply send(QNetworkAccessManager& network, const std::string& url, const std::string& path,
           const std::function<void(Put&)>& change)
{
    Put put;
    change(put);
    const QUrl target(QString::fromStdString(url + path));
    const SignatureV4::Pairs headers = {
        {"host", "127.0.0.1:" + std::to_string(target.port())},
        {"x-amz-date", SignatureV4::amzDate(put.date)},
        {"x-amz-content-sha256", put.signedHash},
        {"content-length", std::to_string(put.body.size())},
        {"x-amz-security-token", put.token},
        {"x-amz-acl", put.acl},
    };
    const SignatureV4 signer(StandInCognito::kAccessKeyId, put.secretKey, StandInS3::kRegion, "s3");
    QNetworkRequest request(target);
    for (const auto& [name, value] : headers)
        if (name != "content-length")
            request.setRawHeader(QByteArray::fromStdString(name), QByteArray::fromStdString(value));
    request.setRawHeader("Authorization",
                         QByteArray::fromStdString(signer.authorization({"PUT", path, {}, headers, put.signedHash}, put.date)));
    QNetworkReply* reply = network.put(request, QByteArray::fromStdString(put.body));
    spinUntil([&] { return reply->isFinished(); });
    Reply answer{reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), reply->readAll()};
    reply->deleteLater();
    return answer;
}

TEST(StandInS3, RefusesWhatS3WouldRefuse)
{
    struct Case {
        const char* name;
        std::function<void(Put&)> change;
        int status;
        const char* code;
    };
    const Case cases[] = {
        {"another secret", [](Put& p) { p.secretKey = "wrong"; }, 403, "SignatureDoesNotMatch"},
        {"a hash of other bytes", [](Put& p) { p.body = "other bytes"; }, 400, "XAmzContentSHA256Mismatch"},
        {"a date 16 minutes old", [](Put& p) { p.date = p.date.addingTimeInterval(-16 * 60); }, 403,
         "RequestTimeTooSkewed"},
        {"another ACL", [](Put& p) { p.acl = "private"; }, 400, "InvalidArgument"},
        {"another session token", [](Put& p) { p.token = "stale"; }, 403, "InvalidToken"},
    };
    StandInS3 s3;
    QNetworkAccessManager network;
    for (const auto& c : cases) {
        const Reply reply = send(network, s3.url(), "/vrln/uploads/x.png", c.change);
        EXPECT_EQ(reply.status, c.status) << c.name;
        EXPECT_NE(reply.body.indexOf(QByteArray("<Code>") + c.code + "</Code>"), -1) << c.name;
        ASSERT_FALSE(s3.refusals().empty());
        EXPECT_EQ(s3.refusals().back().code, c.code) << c.name;
        EXPECT_FALSE(s3.refusals().back().reason.empty()) << c.name;
    }
    EXPECT_TRUE(s3.keys().empty());

    // The unchanged PUT is stored and read back with a GET.
    EXPECT_EQ(send(network, s3.url(), "/vrln/uploads/a%20b.png", [](Put&) {}).status, 200);
    ASSERT_TRUE(s3.waitForObjects(1, std::chrono::seconds(1)));
    EXPECT_EQ(s3.keys(), std::vector<std::string>{"vrln/uploads/a b.png"});
    QNetworkReply* get = network.get(QNetworkRequest(QUrl(QString::fromStdString(s3.url() + "/vrln/uploads/a%20b.png"))));
    spinUntil([&] { return get->isFinished(); });
    EXPECT_EQ(get->readAll(), "object bytes");
    get->deleteLater();
}

} // namespace
