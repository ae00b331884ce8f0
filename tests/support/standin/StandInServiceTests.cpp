// The stand-in service refuses what the service would refuse, whatever its
// script says, and records why.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>

#include "os/base/Result.h"
#include "os/base/Value.h"
#include "tests/support/QtEventually.h"
#include "tests/support/standin/StandInS3.h"
#include "tests/support/standin/StandInService.h"

namespace {

using kestrin::standin::HttpResponse;
using kestrin::standin::StandInS3;
using kestrin::standin::StandInService;
using kestrin::testing::spinUntil;

// The form type most cases send; the charset case below shows that a differently cased form type
// with a charset parameter is still taken without a refusal.
constexpr const char* kForm = "application/x-www-form-urlencoded";
// A registration that passes every field check: the last case is refused only for its missing
// image, so a fractional height such as 20.5 counts as a number.
constexpr const char* kRegistration = "authid=t&projectid=1&fileName=a.png&width=10&height=20.5&img=k.png";

// Status stays 0 when the reply carries no HTTP status, as the attribute's empty QVariant converts
// to 0.
struct Answer {
    int status = 0;
    std::string body;
};

// Uses a fresh manager per call and sendCustomRequest, so any method string can be sent, then
// spins the event loop until the reply finishes; a null contentType sends no Content-Type header.
Answer send(const std::string& url, const char* method, const char* contentType, const std::string& body)
{
    QNetworkAccessManager manager;
    QNetworkRequest request(QUrl(QString::fromStdString(url)));
    if (contentType != nullptr)
        request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray(contentType));
    QNetworkReply* reply = manager.sendCustomRequest(request, method, QByteArray::fromStdString(body));
    // EXPECT rather than ASSERT: a reply that never finishes records a failure, but the status and
    // body are still read and compared by the caller.
    EXPECT_TRUE(spinUntil([&] { return reply->isFinished(); }));
    Answer answer{reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), reply->readAll().toStdString()};
    reply->deleteLater();
    return answer;
}

// All cases share one service, so each case judges its refusal by how much the refusal list grew
// rather than by its absolute size.
TEST(StandInService, RefusesWhatTheServiceWouldRefuse)
{
    StandInS3 s3; // stores nothing here: no "img" names a stored object
    StandInService service;
    service.scriptTypicalReplies();
    // With the S3 above empty, an otherwise valid registration is refused as "img not stored",
    // which the last case checks.
    service.checkImagesIn(s3);
    const std::string registration = kRegistration;

    // Method and content-type refusals answer 405 or 415 with no message; field refusals answer
    // 200 with a JSON body whose "success" is 0 and whose "message" is given.
    struct Case {
        const char* what;
        const char* method;
        const char* endpoint;
        const char* contentType;
        std::string body;
        int status;
        std::optional<std::string> message; // the service's refusal; null: taken
        std::string reason;                 // recorded; empty: taken
    };
    // The reason for the percent-encoded key quotes the key as sent, mixed-case escapes included,
    // while brackets written bare are taken even with an encoded bracket in the value.
    const Case cases[] = {
        {"a GET", "GET", "settings", nullptr, "", 405, std::nullopt, "method GET"},
        {"a PUT", "PUT", "upload", kForm, registration, 405, std::nullopt, "method PUT"},
        {"a JSON body", "POST", "create_task", "application/json", "{}", 415, std::nullopt,
         "content type \"application/json\""},
        {"a form with its charset", "POST", "settings", "Application/X-WWW-Form-Urlencoded; charset=UTF-8",
         "authid=t", 200, std::nullopt, ""},
        {"a signed-in task without authid", "POST", "create_task", kForm, "name=T", 200,
         "Undefined @user", "no authid"},
        {"a signed-in registration with an empty authid", "POST", "upload", kForm,
         "authid=&projectid=1&fileName=a.png&width=1&height=1&img=k.png", 200, "Undefined @user", "no authid"},
        {"a signed-out task", "POST", "ur_create_task", kForm, "name=T", 200, std::nullopt, ""},
        {"a registration without img", "POST", "ur_upload", kForm, "projectid=1&fileName=a.png&width=1&height=1",
         200, "Missing or bad field: img", "missing img"},
        {"a registration without a name", "POST", "upload", kForm,
         "authid=t&projectid=1&width=1&height=1&img=k.png", 200, "Missing or bad field: fileName",
         "missing fileName"},
        {"a width that is no number", "POST", "upload", kForm,
         "authid=t&projectid=1&fileName=a.png&width=wide&height=1&img=k.png", 200, "Missing or bad field: width",
         "bad width"},
        {"sign-in step 2 without a seed", "POST", "login_iwgh", kForm, "id=9", 200, "Missing or bad field: seed",
         "missing seed"},
        {"a bracketed key written bare", "POST", "ur_create_task", kForm, "name=T&points[][left]=1%5B", 200,
         std::nullopt, ""},
        {"a bracketed key percent-encoded", "POST", "ur_create_task", kForm, "name=T&points%5B%5D%5bleft%5D=1", 200,
         "Malformed field: points%5B%5D%5bleft%5D", "bracket encoded in key points%5B%5D%5bleft%5D"},
        {"a registration of an image S3 does not hold", "POST", "upload", kForm, registration, 200,
         "No such image: k.png", "img not stored: k.png"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Snapshot taken before sending, because refusals accumulate across the cases.
        const std::size_t refusedBefore = service.refusals().size();
        const Answer answer =
            send(service.host() + StandInService::kPathPrefix + c.endpoint, c.method, c.contentType, c.body);
        EXPECT_EQ(answer.status, c.status);
        const auto refusals = service.refusals();
        // A taken request must add no refusal, and its body comes from the script, so it is not
        // checked.
        if (c.reason.empty()) {
            EXPECT_EQ(refusals.size(), refusedBefore);
            continue;
        }
        // ASSERT so back() is never read when no refusal was added.
        ASSERT_EQ(refusals.size(), refusedBefore + 1);
        EXPECT_EQ(refusals.back().endpoint, c.endpoint);
        EXPECT_EQ(refusals.back().reason, c.reason);
        if (c.message) {
            // valueOr(Value()) turns a body that is not JSON into an empty value, so the two
            // checks below fail and print the body.
            const os::Value reply = os::Value::fromJSON(answer.body).valueOr(os::Value());
            EXPECT_EQ(reply["success"].intValue(), 0) << answer.body;
            EXPECT_EQ(reply["message"].stringValue(), *c.message) << answer.body;
        }
    }
    // Every request is recorded as it came, refused or not.
    EXPECT_EQ(service.allRequests().size(), std::size(cases));
    // All 14 cases are counted, refused ones included; the first "upload" request is the PUT case,
    // so a refused request keeps the method it came with.
    EXPECT_EQ(service.requests("upload").front().method, "PUT");
}

// A refusal must not use up the scripted reply: the later request with an authid still receives
// it.
TEST(StandInService, ARefusalComesBeforeTheScript)
{
    StandInService service;
    service.reply("create_task", HttpResponse::json(R"({"success":1,"link":"/task/1"})"));
    const Answer refused = send(service.host() + "/api/create_task", "POST", kForm, "name=T");
    EXPECT_NE(refused.body.find("Undefined @user"), std::string::npos) << refused.body;
    // The scripted reply is still there for the first request that is taken.
    const Answer taken = send(service.host() + "/api/create_task", "POST", kForm, "authid=t&name=T");
    EXPECT_NE(taken.body.find("/task/1"), std::string::npos) << taken.body;
}

// Polling login_iwgh succeeds only after a GET of the sign-in page for exactly that id and seed
// pair.
TEST(StandInService, TheBrowserSignInCompletesOnlyThePairWhosePageWasOpened)
{
    StandInService service;
    service.scriptTypicalReplies();
    service.requireBrowserSignIn();
    const auto poll = [&](const std::string& id, const std::string& seed) {
        const Answer answer = send(service.host() + "/api/login_iwgh", "POST", kForm, "seed=" + seed + "&id=" + id);
        return os::Value::fromJSON(answer.body).valueOr(os::Value())["success"].intValue();
    };
    EXPECT_EQ(poll("magic-1", "seed-1"), 0);
    // The query string belongs to the recorded page, as the signInPages check shows.
    EXPECT_EQ(send(service.host() + "/users/riwgh/magic-1/seed-1?google=1", "GET", nullptr, "").status, 200);
    EXPECT_EQ(poll("magic-1", "seed-1"), 1);
    EXPECT_EQ(poll("magic-1", "seed-2"), 0) << "another seed";
    EXPECT_EQ(poll("magic-2", "seed-1"), 0) << "another id";
    EXPECT_EQ(service.signInPages(), std::vector<std::string>{"magic-1/seed-1?google=1"});
    // Only GETs of a whole pair are pages.
    EXPECT_EQ(send(service.host() + "/users/riwgh/magic-2", "GET", nullptr, "").status, 404);
    EXPECT_EQ(send(service.host() + "/users/riwgh/magic-2/seed-2", "POST", kForm, "").status, 405);
    EXPECT_EQ(poll("magic-2", "seed-2"), 0);
}

} // namespace
