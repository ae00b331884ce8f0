/*
 * Parses analytics log text and multipart upload bodies strictly, turning any deviation into an
 * error in the "TallyPackage" domain with code 1. decodePackage checks the fixed MIME head and
 * closing boundary, requires a single part, reads its Content-Disposition and Content-Type
 * headers, inflates the gzip content and hands the text to decodeLog. decodeLog splits on line
 * feeds and tabs, checks each line's numbers and JSON payload, and requires the first line to be
 * "metadata".
 */
#include "tests/support/tally/TallyPackage.h"

#include <charconv>

#include "os/base/Gzip.h"

namespace kestrin::testing::tally {

namespace {

os::Error failure(const std::string& why) { return os::Error("TallyPackage", 1, why); }

// Accepts only a string made entirely of decimal digits: "12a" stops at 'a', and an out-of-range
// value sets an error code, so both give nullopt.
std::optional<std::uint64_t> number(std::string_view text)
{
    std::uint64_t value = 0;
    const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || result.ec != std::errc() || result.ptr != text.data() + text.size())
        return std::nullopt;
    return value;
}

// The value of `name="..."` in a header line.
std::optional<std::string> quoted(std::string_view header, std::string_view name)
{
    const std::string marker = std::string(name) + "=\"";
    // Requiring "; " before the marker keeps a search for name="..." from matching inside
    // filename="...", where "file" precedes it.
    std::size_t start = header.find("; " + marker);
    if (start == std::string_view::npos)
        return std::nullopt;
    // Skips the "; " and the marker, so for `; name="log"` start lands on the 'l'.
    start += 2 + marker.size();
    const std::size_t end = header.find('"', start);
    if (end == std::string_view::npos)
        return std::nullopt;
    return std::string(header.substr(start, end - start));
}

} // namespace

os::Result<std::vector<LogLine>> decodeLog(std::string_view text)
{
    std::vector<LogLine> lines;
    // With the final line feed guaranteed, the find below never returns npos, so end + 1 stays in
    // range; empty text passes here but fails the metadata check.
    if (!text.empty() && text.back() != '\n')
        return failure("the log does not end in a line feed");
    std::size_t position = 0;
    while (position < text.size()) {
        const std::size_t end = text.find('\n', position);
        const std::string_view line = text.substr(position, end - position);
        position = end + 1;
        std::string_view fields[4];
        std::size_t from = 0;
        // Only the first three tabs split fields, so the payload keeps any tabs of its own.
        for (int k = 0; k < 3; ++k) {
            const std::size_t tab = line.find('\t', from);
            if (tab == std::string_view::npos)
                return failure("a line without four fields: " + std::string(line));
            fields[k] = line.substr(from, tab - from);
            from = tab + 1;
        }
        fields[3] = line.substr(from);
        const std::optional<std::uint64_t> time = number(fields[0]);
        const std::optional<std::uint64_t> length = number(fields[2]);
        // The count is of payload bytes: "5\tseq\t2\t{}" holds, since "{}" is two bytes.
        if (!time || !length || *length != fields[3].size())
            return failure("a line whose numbers do not hold: " + std::string(line));
        os::Result<os::Value> payload = os::Value::fromJSON(fields[3]);
        if (!payload || !payload->isDictionary())
            return failure("a payload that is no JSON object: " + std::string(line));
        lines.push_back({*time, std::string(fields[1]), *payload->asDictionary()});
    }
    if (lines.empty() || lines.front().name != "metadata")
        return failure("a log that does not start with its metadata");
    return lines;
}

os::Result<Package> decodePackage(std::string_view body, const std::string& boundary)
{
    const std::string head = "MIME-Version: 1.0\r\n--" + boundary + "\r\n";
    const std::string tail = "\r\n--" + boundary + "--\r\n";
    if (body.substr(0, head.size()) != head)
        return failure("the package does not start with its boundary");
    // The size check guards the subtraction on a body shorter than head and tail together.
    if (body.size() < head.size() + tail.size() || body.substr(body.size() - tail.size()) != tail)
        return failure("the package does not end with its closing boundary");
    std::string_view part = body.substr(head.size(), body.size() - head.size() - tail.size());
    // An inner delimiter line would start a second part.
    if (part.find("\r\n--" + boundary + "\r\n") != std::string_view::npos)
        return failure("the package holds more than one part");

    Package package;
    const std::size_t headersEnd = part.find("\r\n\r\n");
    if (headersEnd == std::string_view::npos)
        return failure("a part without its headers");
    std::string_view headers = part.substr(0, headersEnd);
    const std::string_view content = part.substr(headersEnd + 4);
    while (!headers.empty()) {
        const std::size_t end = headers.find("\r\n");
        const std::string_view header = headers.substr(0, end);
        // A last header without a trailing CRLF empties the rest, ending the loop.
        headers = end == std::string_view::npos ? std::string_view() : headers.substr(end + 2);
        // A later matching header overwrites an earlier one; absent quoted values become empty
        // strings.
        if (header.starts_with("Content-Disposition: form-data")) {
            package.fieldName = quoted(header, "name").value_or("");
            package.fileName = quoted(header, "filename").value_or("");
        } else if (header.starts_with("Content-Type: ")) {
            package.contentType = std::string(header.substr(14));
        }
    }
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(content.data());
    os::Result<os::Value::Data> log = os::gzip::decompress({bytes, content.size()});
    if (!log)
        return failure("the part is no gzip data: " + log.error().localizedDescription());
    os::Result<std::vector<LogLine>> lines =
        decodeLog(std::string_view(reinterpret_cast<const char*>(log->data()), log->size()));
    // Log errors are passed on unchanged, keeping decodeLog's message.
    if (!lines)
        return lines.error();
    package.lines = std::move(lines.value());
    return package;
}

} // namespace kestrin::testing::tally
