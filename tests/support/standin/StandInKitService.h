#pragma once

#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/standin/HttpServer.h"

// The kits' settings and onboarding service:
//   GET  /spi/v2/platforms/mac/apps/<bundle id>/settings?...  the settings
//   POST /spi/v1/platforms/mac/apps                          onboarding (create)
//   PUT  /spi/v1/platforms/mac/apps/<bundle id>              onboarding (update)
//   GET  /spi/v2/platforms/mac/apps/<bundle id>/beta_update_check?...
//                                                            the beta update check
//   POST /sdk-api/v1/platforms/mac/apps/<bundle id>/reports  a crash report package
// Every request must carry "X-Blackbox-API-Key" (else 401); onboarding bodies
// must be multipart/form-data with a boundary (else 400). Replies come from
// scripts and go out as "application/json; charset=utf-8". Requests, their
// headers and multipart fields are recorded.
//
// A report is checked as the reports service checks it (checkReport): every
// header of the crash kit's table, the boundary of "Content-Type" (a UUID) as
// the body's, "Content-Length" = the body's bytes; the body read strictly
// byte for byte ("MIME-Version: 1.0", the parts, the closing boundary and
// nothing before or after), the fields "api_key" and "report_id" (each at
// most once, in that order) before the files, each file part named
// "<name>.gz" for its field "<name>", "application/x-gzip" (inflated, whole)
// or "text/plain". A report that fails a check is answered 400 with the
// reason and recorded as a refusal; the others take the next scripted reply
// (202 "application/json" by default).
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

    struct ReportReply {
        int status = 202;
        HeaderList headers; // "Retry-After", say
        std::string contentType = "application/json"; // empty: no Content-Type
        bool hang = false; // the request is taken and never answered
    };
    struct ReportFile {
        std::string name;        // the field: the record file's name
        std::string fileName;    // "<name>.gz"
        std::string contentType; // "application/x-gzip" or "text/plain"
        std::string sent;        // the part's bytes as they came
        std::string content;     // inflated for a gzip part
    };
    struct Report {
        HttpRequest request;
        std::string boundary;
        std::optional<std::string> apiKey;
        std::optional<std::string> reportId;
        std::vector<ReportFile> files;
        int status = 0; // the answer it was given (0 for a hang)
    };
    struct Refusal {
        HttpRequest request;
        std::string reason;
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
    // The reports URL of a bundle identifier.
    std::string reportsURL(const std::string& bundleIdentifier) const;
    // Each accepted report takes the next reply; the last one repeats.
    void scriptReports(std::vector<ReportReply> replies);
    // The "X-Blackbox-API-Key" every report must carry (any key without).
    void expectReportsAPIKey(std::optional<std::string> key);
    std::vector<Report> reports() const;
    std::vector<Refusal> reportRefusals() const;
    // Every reports POST, accepted or refused.
    std::size_t reportRequestCount() const;
    // The checks alone: the reason a request is refused, or nullopt with
    // `into` filled in.
    static std::optional<std::string> checkReport(const HttpRequest& request, const std::optional<std::string>& apiKey,
                                                  Report& into);

private:
    HttpResponse answer(const HttpRequest& request);
    HttpResponse answerReport(const HttpRequest& request);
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
    std::deque<ReportReply> reportReplies_;
    std::optional<std::string> reportsAPIKey_;
    std::vector<Report> reports_;
    std::vector<Refusal> reportRefusals_;
    HttpServer server_;
};

} // namespace kestrin::standin
