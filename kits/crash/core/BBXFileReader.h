#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "os/base/Value.h"

// Reading record files back on a later launch.

// Transforms a parsed line; nullopt drops it.
using BBXFileSectionFilter = std::function<std::optional<os::Value>(const os::Value& line)>;

// The dictionaries of the file's lines, in file order (after `filter`, when
// given). The file is taken as bytes and split at "\n": a line that does not
// parse as a JSON object is skipped on its own, so one torn or foreign line
// never costs the others, and a last line without its newline still counts.
// Nullopt when the path is invalid or the file cannot be read at all (then,
// with `deleteIfUnreadable`, it is removed: a missing or unopenable file, never
// one with bad lines, nor one that only a shortage of descriptors or memory
// kept from being read). A symbolic link is never followed, and neither it
// nor anything else that is no regular file is removed.
//
// Record files are small: only the first kBBXFileReadSectionsMaximumSize
// bytes are read (whole lines of them; logged when there was more). Never
// throws: running out of memory, or a filter that throws, gives nullopt and
// leaves the file where it is.
constexpr std::size_t kBBXFileReadSectionsMaximumSize = 32 * 1024 * 1024;
std::optional<os::Value::Array> BBXFileReadSections(const char* path, bool deleteIfUnreadable,
                                                    const BBXFileSectionFilter& filter = nullptr) noexcept;

// The lower-case hexadecimal of the string's bytes ("" for null).
std::string BBXFileHexEncodeString(const char* string);
// The bytes of the digit pairs up to the first pair that is not hexadecimal
// (an odd last digit is ignored).
std::string BBXFileHexDecodeString(std::string_view hex);
// The same encoding over data.
std::string BBXNSDataToHexString(const os::Value::Data& data);
