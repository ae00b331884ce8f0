#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "os/base/Clock.h"
#include "tests/support/standin/HttpServer.h"
#include "tests/support/tally/TallyPackage.h"

// The analytics kit's events service: POST /spi/v2/events with one event
// package, checked as the service checks it:
// - the header table: "Content-Type" multipart/form-data whose boundary is
//   the body's, "Content-Length" = the body's bytes, the user agent, the
//   developer token (40 lower-case hexadecimal digits), the client type and
//   versions, the API key (the expected one when given), a packaged time
//   stamp in whole seconds;
// - exactly one part, field and file name "<uuid>.gz", of type
//   "application/vnd.blackbox.mac.events", whose gzip inflates (zlib) to a
//   log that the decoder reads line by line;
// - the metadata line ("generator", "api_key", "session_id", "started_at" =
//   the first line's time in seconds but in a crash log, "install_id",
//   "platform") and every event's "eventId" (a UUID) and type by name.
// A request that fails a check is answered 400 with the reason and recorded
// as a refusal; the others take the next scripted reply (202 by default).
namespace kestrin::standin {

class StandInTallyEvents {
public:
    static constexpr const char* kPath = "/spi/v2/events";

    struct Reply {
        int status = 202;
        HeaderList headers; // "Retry-After", say
        std::chrono::milliseconds latency{0};
        std::string body;
        std::size_t bodyBytesPerSecond = 0; // a body that trickles; 0 sends it at once
    };
    struct Received {
        HttpRequest request;
        os::MonotonicTime time{}; // by the process's clock
        std::string boundary;
        int status = 0; // the answer it was given
        std::vector<testing::tally::LogLine> lines;
        std::vector<std::string> eventIds;
        // The names of the events after the metadata line ("custom" as its
        // custom type), and the "seq" attributes of the custom events.
        std::vector<std::string> names;
        std::vector<std::int64_t> seqs;
    };
    struct Refusal {
        HttpRequest request;
        std::string reason;
    };
    struct Options {
        HttpServer::Options server;
        // The "X-BLACKBOX-API-KEY" and metadata "api_key" that must come.
        std::optional<std::string> apiKey;
    };

    explicit StandInTallyEvents(Options options = {});

    // The events URL (base URL and kPath).
    std::string url() const { return server_.url() + kPath; }
    HttpServer& server() { return server_; }

    // Each accepted request takes the next reply; the last one repeats.
    void script(std::vector<Reply> replies);
    std::vector<Received> received() const;
    std::vector<Refusal> refusals() const;
    // Every request, accepted or refused.
    std::size_t requestCount() const;

    // The checks alone: the reason a request is refused, or nullopt with
    // `into` filled in.
    static std::optional<std::string> check(const HttpRequest& request, const std::optional<std::string>& apiKey,
                                            Received& into);

private:
    HttpResponse answer(const HttpRequest& request);

    const Options options_;
    mutable std::mutex mutex_;
    std::deque<Reply> script_;
    std::vector<Received> received_;
    std::vector<Refusal> refusals_;
    HttpServer server_;
};

} // namespace kestrin::standin
