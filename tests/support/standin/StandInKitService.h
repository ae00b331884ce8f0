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
    // A settings answer of the usual shape, sending analytics to `analyticsURL`.
    static std::string settingsJSON(const std::string& status, bool updateRequired,
                                    const std::string& analyticsURL = "https://analytics.invalid/events");

    std::vector<Recorded> requests() const;
    std::size_t count(const std::string& method) const;

private:
    HttpResponse answer(const HttpRequest& request);
    static std::vector<Part> parseMultipart(const HttpRequest& request, bool& ok);

    mutable std::mutex mutex_;
    std::deque<Reply> settings_;
    std::deque<Reply> onboarding_;
    std::vector<Recorded> requests_;
    HttpServer server_;
};

} // namespace kestrin::standin
