#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "os/base/Result.h"
#include "os/base/Value.h"

// Reads what the analytics kit writes, strictly, as the events service does:
// event log lines, and upload packages (a multipart body with one gzip part
// holding a log). Tests and the events stand-in share it.
namespace kestrin::testing::tally {

// One log line: "<ms>\t<name>\t<bytes of payload>\t<payload JSON>".
struct LogLine {
    std::uint64_t time = 0;
    std::string name;
    os::Value::Dictionary payload;
};

// The lines of a log; fails on a line without its four fields, a byte count
// that differs from the payload's, a payload that is no JSON object, a file
// that does not end in a line feed or a first line that is not "metadata".
os::Result<std::vector<LogLine>> decodeLog(std::string_view text);

struct Package {
    std::string fieldName;
    std::string fileName;
    std::string contentType;
    std::vector<LogLine> lines;
};

// A package written with `boundary`: exactly one part, its gzip bytes
// inflated and decoded as a log.
os::Result<Package> decodePackage(std::string_view body, const std::string& boundary);

} // namespace kestrin::testing::tally
