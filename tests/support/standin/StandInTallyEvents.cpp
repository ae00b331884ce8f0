/*
 * Checks each event-package POST the way the events service does: first the method and path, then
 * the headers, then the decoded multipart package, then its metadata line and every event line,
 * filling a Received record as it goes. answer() runs these checks for each request the server
 * hands it. A failure is answered 400 with its reason and recorded as a refusal without touching
 * the script. An accepted request takes the front of the reply script, whose last reply is kept so
 * it repeats, and is recorded once its latency has passed. One mutex guards the script, the
 * received list and the refusal list; check() is static, so tests can run the checks alone.
 */
#include "tests/support/standin/StandInTallyEvents.h"

#include <algorithm>
#include <thread>

#include "os/base/UUID.h"
#include "os/base/Value.h"

namespace kestrin::standin {

namespace {

namespace tally = kestrin::testing::tally;

// Empty text fails, so an empty token or time stamp is refused along with ones holding other
// characters.
bool allOf(const std::string& text, const char* alphabet)
{
    return !text.empty() && text.find_first_not_of(alphabet) == std::string::npos;
}

bool isUUID(const os::Value& value) { return value.isString() && os::UUID::fromString(*value.asString()).has_value(); }
bool isText(const os::Value& value) { return value.isString() && !value.asString()->empty(); }

struct Expected {
    const char* name;
    const char* value; // null: any value that is not empty
};

// Headers that must match exactly; checkHeaders reports the first one in this order that is
// missing or different.
constexpr Expected kHeaders[] = {
    {"user-agent", "Tally Mac SDK/1.3.4"},
    {"x-blackbox-api-client-type", "Tally Mac SDK"},
    {"x-blackbox-api-client-version", "26"},
    {"x-blackbox-api-client-display-version", "1.3.4"},
    {"x-blackbox-api-client-build-version", "26"},
};

// The order of the checks decides which reason is reported. The boundary is written out as soon as
// the content-type check passes, even if a later check fails, and decodePackage uses it to split
// the body.
std::optional<std::string> checkHeaders(const HttpRequest& request, const std::optional<std::string>& apiKey,
                                        std::string& boundary)
{
    for (const Expected& expected : kHeaders) {
        const std::string* value = request.header(expected.name);
        if (!value || *value != expected.value)
            return std::string(expected.name) + " is not \"" + expected.value + "\"";
    }
    const std::string* type = request.header("content-type");
    static constexpr std::string_view kMultipart = "multipart/form-data; boundary=";
    // The prefix match is exact, and a header that ends right after "boundary=" is refused, so an
    // empty boundary never reaches the decoder.
    if (!type || !type->starts_with(kMultipart) || type->size() == kMultipart.size())
        return std::string("content-type is no multipart/form-data with a boundary");
    boundary = type->substr(kMultipart.size());
    const std::string* length = request.header("content-length");
    // The comparison is of decimal text, so a 512-byte body needs exactly "512"; a value such as
    // "0512" is refused.
    if (!length || *length != std::to_string(request.body.size()))
        return std::string("content-length is not the body's length");
    const std::string* token = request.header("x-blackbox-developer-token");
    // Only lower-case digits pass: a token of 40 characters with any "A" to "F" in it is refused.
    if (!token || token->size() != 40 || !allOf(*token, "0123456789abcdef"))
        return std::string("x-blackbox-developer-token is no 40 lower-case hexadecimal digits");
    const std::string* key = request.header("x-blackbox-api-key");
    // With no expected key configured, any key that is present is taken.
    if (!key || (apiKey && *key != *apiKey))
        return std::string("x-blackbox-api-key is missing or wrong");
    const std::string* stamp = request.header("x-blackbox-api-client-packaged-timestamp");
    // Digits only: a sign or a decimal point is refused.
    if (!stamp || !allOf(*stamp, "0123456789"))
        return std::string("x-blackbox-api-client-packaged-timestamp is no number of seconds");
    return std::nullopt;
}

// Reads lines.front() as the metadata line without checking, so it relies on the package holding
// at least one line.
std::optional<std::string> checkLines(const std::vector<tally::LogLine>& lines, const std::optional<std::string>& apiKey,
                                      StandInTallyEvents::Received& into)
{
    const os::Value metadata(lines.front().payload);
    if (metadata["generator"] != os::Value("Tally Mac SDK/1.3.4"))
        return std::string("metadata: generator");
    if (!metadata["api_key"].isString() || (apiKey && metadata["api_key"] != os::Value(*apiKey)))
        return std::string("metadata: api_key");
    for (const char* key : {"session_id", "install_id", "os_version"})
        if (!isText(metadata[key]))
            return std::string("metadata: ") + key;
    if (metadata["platform"] != os::Value("Mac"))
        return std::string("metadata: platform");
    // In a log holding an app_crashed line, started_at only has to be a number.
    const bool crashLog = std::any_of(lines.begin(), lines.end(), [](const auto& l) { return l.name == "app_crashed"; });
    if (!metadata["started_at"].isNumber() ||
        (!crashLog && metadata["started_at"].integerValue() != static_cast<std::int64_t>(lines.front().time / 1000)))
        return std::string("metadata: started_at is not the log's first time in seconds");
    // Events start after the metadata line. eventIds and names are appended as each line passes,
    // so a later failure leaves `into` partly filled, although the request is still refused.
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const tally::LogLine& line = lines[i];
        const os::Value payload(line.payload);
        if (line.name == "metadata")
            return std::string("a second metadata line");
        if (!isUUID(payload["eventId"]))
            return "event " + line.name + ": eventId is no UUID";
        into.eventIds.push_back(*payload["eventId"].asString());
        if (line.name == "custom") {
            if (!isText(payload["custom_type"]))
                return std::string("custom event without its custom_type");
            into.names.push_back(*payload["custom_type"].asString());
            // "seq" is optional: a custom event whose seq is missing or not a number adds a name
            // but no seq, so seqs can be shorter than the custom names.
            const os::Value& seq = payload["custom_attributes"]["seq"];
            if (seq.isNumber())
                into.seqs.push_back(seq.integerValue());
        } else if (line.name == "predefined") {
            if (!isText(payload["predefined_type"]))
                return std::string("predefined event without its predefined_type");
            into.names.push_back(*payload["predefined_type"].asString());
        } else {
            into.names.push_back(line.name);
        }
    }
    return std::nullopt;
}

} // namespace

// script_ starts with one default Reply (202), so the script is never empty. server_ is built
// last, after options_ (whose server options it reads) and the state its handler touches.
StandInTallyEvents::StandInTallyEvents(Options options)
    : options_(std::move(options)),
      script_{Reply{}},
      server_([this](const HttpRequest& request) { return answer(request); }, options_.server)
{
}

std::optional<std::string> StandInTallyEvents::check(const HttpRequest& request,
                                                     const std::optional<std::string>& apiKey, Received& into)
{
    if (request.method != "POST" || request.path != kPath)
        return "no such endpoint: " + request.method + " " + request.path;
    if (std::optional<std::string> reason = checkHeaders(request, apiKey, into.boundary))
        return reason;
    os::Result<tally::Package> package = tally::decodePackage(request.body, into.boundary);
    if (!package)
        return "package: " + package.error().localizedDescription();
    // The size guard keeps substr from underflowing; for a 39-character name made of a
    // 36-character UUID and ".gz", the stem is the 36-character UUID. The field name must also
    // equal the file name.
    const std::string stem = package->fileName.size() > 3 ? package->fileName.substr(0, package->fileName.size() - 3) : "";
    if (package->fieldName != package->fileName || !package->fileName.ends_with(".gz") ||
        !os::UUID::fromString(stem))
        return "package: the part is not named \"<uuid>.gz\"";
    if (package->contentType != "application/vnd.blackbox.mac.events")
        return "package: the part's type is " + package->contentType;
    if (std::optional<std::string> reason = checkLines(package->lines, apiKey, into))
        return reason;
    // The lines are moved in only after every check has passed.
    into.lines = std::move(package->lines);
    return std::nullopt;
}

HttpResponse StandInTallyEvents::answer(const HttpRequest& request)
{
    Received received;
    // The time is stamped on arrival, before the checks and before any scripted latency.
    received.time = os::monotonicNow();
    if (std::optional<std::string> reason = check(request, options_.apiKey, received)) {
        std::lock_guard lock(mutex_);
        refusals_.push_back({request, *reason});
        return HttpResponse::text(*reason, 400);
    }
    Reply reply;
    {
        std::lock_guard lock(mutex_);
        // The front reply is copied and popped only while others remain behind it, so the last
        // reply answers every later request.
        reply = script_.front();
        if (script_.size() > 1)
            script_.pop_front();
    }
    // The sleep happens outside the lock, so other requests can be checked and answered meanwhile.
    if (reply.latency.count() > 0)
        std::this_thread::sleep_for(reply.latency);
    // The request is recorded only after its latency, so received() does not list it until its
    // delay has passed.
    received.request = request;
    received.status = reply.status;
    {
        std::lock_guard lock(mutex_);
        received_.push_back(std::move(received));
    }
    HttpResponse response{reply.status, reply.headers, reply.body};
    response.bodyBytesPerSecond = reply.bodyBytesPerSecond;
    return response;
}

// Replaces the whole script; an empty list restores the single default 202 reply.
void StandInTallyEvents::script(std::vector<Reply> replies)
{
    std::lock_guard lock(mutex_);
    script_.assign(replies.begin(), replies.end());
    if (script_.empty())
        script_.push_back(Reply{});
}

// Returns a copy taken under the lock, so callers can read it while requests keep arriving.
std::vector<StandInTallyEvents::Received> StandInTallyEvents::received() const
{
    std::lock_guard lock(mutex_);
    return received_;
}

std::vector<StandInTallyEvents::Refusal> StandInTallyEvents::refusals() const
{
    std::lock_guard lock(mutex_);
    return refusals_;
}

// Counts accepted and refused requests together.
std::size_t StandInTallyEvents::requestCount() const
{
    std::lock_guard lock(mutex_);
    return received_.size() + refusals_.size();
}

} // namespace kestrin::standin
