#pragma once

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/standin/HttpServer.h"

// The kits' settings and onboarding service:
//   GET  /spi/v2/platforms/mac/apps/<bundle id>/settings?...  the settings
//   POST /spi/v1/platforms/mac/apps                          onboarding (create)
//   PUT  /spi/v1/platforms/mac/apps/<bundle id>              onboarding (update)
//   GET  /spi/v2/platforms/mac/apps/<bundle id>/beta_update_check?...
//                                                            the beta update check
// Every request must carry "X-Blackbox-API-Key" (else 401); onboarding bodies
// must be multipart/form-data with a boundary (else 400). Replies come from
// scripts and go out as "application/json; charset=utf-8". Requests, their
// headers and multipart fields are recorded.
namespace kestrin::standin {

class StandInKitService {
public:
    static constexpr const char* kJSONContentType = "application/json; charset=utf-8";

    struct Reply {
        int status = 200;
        std::string json;
        HeaderList headers; // "Retry-After", say
    };
    struct Part {
        std::string name;
        std::string value; // the bytes of a file part
        std::string fileName;
        std::string contentType;
    };
    struct Recorded {
        HttpRequest request;
        std::vector<Part> parts; // onboarding only
    };

    explicit StandInKitService(HttpServer::Options options = {});

    std::string url() const { return server_.url(); }
    HttpServer& server() { return server_; }

    // Each settings GET takes the next reply; the last one repeats.
    void scriptSettings(std::vector<Reply> replies);
    // Each onboarding takes the next; the last repeats. 201 "{}" unless scripted.
    void scriptOnboarding(std::vector<Reply> replies);
    // A settings answer of the usual shape.
    static std::string settingsJSON(const std::string& status, bool updateRequired);

    std::vector<Recorded> requests() const;
    std::size_t count(const std::string& method) const;

    // The beta update check, apart from the requests above: its query must
    // be "build_version", "display_version", "instance" and "source" in that
    // order, each with a value, and it must carry the crash kit's header
    // fields and a "X-Blackbox-Beta-Token"; anything else is refused with
    // 400 (401 without an API key) and the reason recorded. Each accepted
    // check takes the next reply; the last one repeats.
    struct BetaRecorded {
        HttpRequest request;
        std::string refusal; // empty when accepted
    };
    void scriptBeta(std::vector<Reply> replies);
    static std::string betaJSON(const std::string& url, const std::string& version);
    std::vector<BetaRecorded> betaRequests() const;

private:
    HttpResponse answer(const HttpRequest& request);
    static std::vector<Part> parseMultipart(const HttpRequest& request, bool& ok);
    static bool isBetaRequest(const HttpRequest& request);
    static std::string betaRefusal(const HttpRequest& request);
    HttpResponse answerBeta(const HttpRequest& request);

    mutable std::mutex mutex_;
    std::deque<Reply> settings_;
    std::deque<Reply> onboarding_;
    std::vector<Recorded> requests_;
    std::deque<Reply> beta_{{200, betaJSON("https://beta.invalid/builds/2.0", "2.0"), {}}};
    std::vector<BetaRecorded> betaRequests_;
    HttpServer server_;
};

} // namespace kestrin::standin
