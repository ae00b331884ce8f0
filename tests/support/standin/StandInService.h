#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/standin/HttpServer.h"

namespace kestrin::standin {

// The service's HTTP API on 127.0.0.1: POSTs to "/api/<endpoint>" are
// recorded and answered from a script. A scripted reply for an endpoint is
// used once, in the order given; after those the endpoint's default reply
// answers every request; without either, and for every path outside "/api/",
// the answer is 404. host() is what the application takes as the service
// host: links are host() followed by the reply's "draft_url" or "link".
class StandInService {
public:
    struct Request {
        std::string endpoint;   // "settings", "create_task", ...
        HeaderList form;        // the body's form fields, decoded, in order
        std::string body;       // as sent
        std::string contentType; // the Content-Type header, empty without one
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

    // What the endpoint received, in arrival order.
    std::vector<Request> requests(const std::string& endpoint) const;
    // Every request to "/api/...", in arrival order.
    std::vector<Request> allRequests() const;
    // Waits until the endpoint has received `count` requests; false on time-out.
    bool waitForRequests(const std::string& endpoint, std::size_t count,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

    static constexpr const char* kPathPrefix = "/api/";

private:
    HttpResponse handle(const HttpRequest& request);

    mutable std::mutex mutex_;
    mutable std::condition_variable arrived_;
    std::map<std::string, std::vector<HttpResponse>> scripted_;
    std::map<std::string, Responder> defaults_;
    std::vector<Request> requests_;
    // Last: its threads call handle() and must stop before the members above go.
    std::unique_ptr<HttpServer> server_;
};

} // namespace kestrin::standin
