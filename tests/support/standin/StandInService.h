#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/standin/HttpServer.h"

namespace kestrin::standin {

class StandInS3;

// The service's HTTP API on 127.0.0.1: POSTs to "/api/<endpoint>" are
// recorded and answered from a script. A scripted reply for an endpoint is
// used once, in the order given; after those the endpoint's default reply
// answers every request; without either, and for every path outside "/api/",
// the answer is 404. host() is what the application takes as the service
// host: links are host() followed by the reply's "draft_url" or "link".
//
// Before any script, every request is checked as the service checks it, and
// one that fails is recorded with its reason (refusals()) and refused:
// - a method other than POST: 405;
// - a body that is not "application/x-www-form-urlencoded": 415;
// - a form key whose bracket is percent-encoded ("points%5B%5D%5Bleft%5D"
//   where the service reads "points[][left]"): {"success":0,"message":...};
// - the signed-in endpoints "create_task" and "upload" (signed out: their
//   "ur_" twins) without an "authid": the service's
//   {"success":0,"message":"Undefined @user"};
// - a registration ("upload", "ur_upload") without "fileName", "img", or a
//   numeric "width" and "height", and sign-in step 2
//   ("login_iwgh") without "seed" and "id": {"success":0,"message":...};
// - with checkImagesIn, a registration whose "img" names no object of that
//   S3 bucket: {"success":0,"message":...}.
class StandInService {
public:
    struct Request {
        std::string endpoint;   // "settings", "create_task", ...
        HeaderList form;        // the body's form fields, decoded, in order
        std::string body;       // as sent
        std::string contentType; // the Content-Type header, empty without one
        std::string method;     // "POST", ...
    };
    struct Refusal {
        std::string endpoint;
        std::string reason;
    };
    // Answers a request from what it carried (counters, echoes).
    using Responder = std::function<HttpResponse(const Request&)>;

    StandInService();
    explicit StandInService(HttpServer::Options options);
    ~StandInService();
    StandInService(const StandInService&) = delete;
    StandInService& operator=(const StandInService&) = delete;

    // "http://127.0.0.1:<port>", no trailing slash.
    std::string host() const;
    HttpServer& server() { return *server_; }

    void reply(const std::string& endpoint, HttpResponse response);
    // Every later request to the endpoint is taken in and never answered:
    // the connection stays open until the stand-in stops.
    void neverAnswer(const std::string& endpoint);
    // Registrations must name in "img" an object that `s3` already stores in
    // `bucket`. `s3` must outlive this stand-in.
    void checkImagesIn(const StandInS3& s3, std::string bucket = "vrln/uploads");
    void setDefaultReply(const std::string& endpoint, HttpResponse response);
    void setDefaultReply(const std::string& endpoint, Responder responder);

    // Default replies of a working service for a signed-in user:
    // - "settings": three projects, the second "temporary": true, each with
    //   "users";
    // - "create_task" / "ur_create_task": {"success":1,"task_id":n,"link":"/task/n"};
    // - "upload" / "ur_upload": {"success":true,"draft_url":"/draft/n","draft_id":n};
    // - "iwannagohome": {"id":"magic-n","seed":"seed-n"};
    // - "login_iwgh": {"success":1,"result":"token-<id>","name":"Stand-in User"}.
    // n counts up from 1 per pair of endpoints.
    void scriptTypicalReplies();
    // From now on "login_iwgh" succeeds for an id and seed only once the
    // browser has opened their sign-in page, a GET of
    // "/users/riwgh/<id>/<seed>" (with or without "?google=1"); until then
    // it answers {"success":0,"message":...}. Scripted replies still come
    // first.
    void requireBrowserSignIn();
    // The sign-in pages the browser opened, as "<id>/<seed>" (decoded), with
    // "?google=1" where it was asked for.
    std::vector<std::string> signInPages() const;

    static constexpr const char* kSignInPagePrefix = "/users/riwgh/";
    static constexpr const char* kNotSignedInMessage = "Sign-in not completed";

    // What the endpoint received, in arrival order.
    std::vector<Request> requests(const std::string& endpoint) const;
    // Every request to "/api/...", in arrival order.
    std::vector<Request> allRequests() const;
    // The requests that failed the checks, in arrival order.
    std::vector<Refusal> refusals() const;
    // Waits until the endpoint has received `count` requests; false on time-out.
    bool waitForRequests(const std::string& endpoint, std::size_t count,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

    static constexpr const char* kPathPrefix = "/api/";

private:
    HttpResponse handle(const HttpRequest& request);
    HttpResponse openSignInPage(const HttpRequest& request);
    // The refusal of a request that the service would not take, or null.
    std::optional<HttpResponse> check(const Request& request, std::string& reason) const;

    mutable std::mutex mutex_;
    mutable std::condition_variable arrived_;
    std::map<std::string, std::vector<HttpResponse>> scripted_;
    std::map<std::string, Responder> defaults_;
    std::vector<Request> requests_;
    std::vector<Refusal> refusals_;
    bool browserSignIn_ = false;
    std::vector<std::string> signInPages_;
    // The "<id>/<seed>" pairs whose page was opened.
    std::vector<std::string> completedSignIns_;
    const StandInS3* imageStore_ = nullptr;
    std::string imageBucket_;
    // Last: its threads call handle() and must stop before the members above go.
    std::unique_ptr<HttpServer> server_;
};

} // namespace kestrin::standin
