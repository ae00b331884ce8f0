#pragma once

#include <filesystem>
#include <string_view>

#include "os/base/Result.h"
#include "os/base/Value.h"

namespace os {

// Reads ".strings" tables, the files behind Bundle::localizedString():
//
//     /* Title of the upload menu item */
//     "Upload" = "Hochladen";
//     Quit = "Beenden";          // unquoted keys and values of [A-Za-z0-9_.$:/-]
//     "Line\nbreak" = "\U00e4";  // \" \\ \n \t \r \a \b \f \v, \Uxxxx, octal \ooo
//
// The text may be UTF-8 (with or without a byte-order mark) or UTF-16 with a
// byte-order mark. A file holding an XML or binary property list whose root is
// a dictionary is accepted as well. Errors are of Error::kCocoaDomain, code
// 3840, and name the line.
class StringsTable {
public:
    static Result<Value::Dictionary> parse(std::string_view bytes);
    static Result<Value::Dictionary> parse(const Value::Data& bytes);
    // The table in the file at `path`; an error carries the path under
    // Error::kFilePathKey.
    static Result<Value::Dictionary> read(const std::filesystem::path& path);
};

} // namespace os
