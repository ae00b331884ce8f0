// Value::description(): the text Foundation's -description prints for
// property-list objects, used in logs and in Error::description().

#include <cstdio>

#include "os/base/Value.h"
#include "os/base/ValueInternal.h"

namespace os {

namespace {

// Each nesting level adds four spaces, so level 2 indents by eight.
void appendIndent(std::string& out, std::size_t level) { out.append(level * 4, ' '); }

bool isBareCharacter(char c)
{
    // Only ASCII letters, digits and the characters _ . $ : / count as bare. A space, a dash or
    // any byte of a non-ASCII character forces the whole string into quotes.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '.' || c == '$' || c == ':' || c == '/';
}

// A string inside a collection: bare when it is a plain word, else quoted.
void appendQuoted(std::string& out, std::string_view s)
{
    // An empty string starts out not bare, so it prints as "" rather than as nothing.
    bool bare = !s.empty();
    for (char c : s) {
        if (!isBareCharacter(c)) {
            bare = false;
            break;
        }
    }
    if (bare) {
        out += s;
        return;
    }
    out += '"';
    for (char c : s) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        // Other control characters and non-ASCII bytes are copied unescaped.
        default: out += c;
        }
    }
    out += '"';
}

void appendHex(std::string& out, const std::uint8_t* bytes, std::size_t count)
{
    static constexpr char kDigits[] = "0123456789abcdef";
    for (std::size_t i = 0; i < count; ++i) {
        // The high nibble comes first, so the byte 0xA5 prints as "a5".
        out += kDigits[bytes[i] >> 4];
        out += kDigits[bytes[i] & 0xf];
    }
}

void appendData(std::string& out, const Value::Data& data)
{
    out += "{length = " + std::to_string(data.size()) + ", bytes = 0x";
    constexpr std::size_t kFullLimit = 24;
    constexpr std::size_t kEdge = 8;
    // Up to 24 bytes print in full. Longer data shows its first and last 8 bytes around " ... ",
    // so 30 bytes print as "length = 30" with only 16 bytes in hex.
    if (data.size() <= kFullLimit) {
        appendHex(out, data.data(), data.size());
    } else {
        appendHex(out, data.data(), kEdge);
        out += " ... ";
        appendHex(out, data.data() + data.size() - kEdge, kEdge);
    }
    out += '}';
}

std::string objectText(const Value::Object& object)
{
    char buffer[48];
    std::snprintf(buffer, sizeof buffer, "<object %p>", object.identity());
    return buffer;
}

// A leaf printed on its own, or quoted as the members of a collection are.
void appendLeaf(std::string& out, std::string_view text, bool topLevel)
{
    // Only the outermost value prints raw, so a top-level string "a b" prints as a b, while the
    // same string inside an array prints as "a b" in quotes.
    if (topLevel)
        out += text;
    else
        appendQuoted(out, text);
}

// Appends `value` as it stands at nesting `level`. A collection starts with its
// own indentation, so that a nested one reads "key =     {" as in Foundation.
void append(std::string& out, const Value& value, std::size_t level, bool topLevel)
{
    switch (value.type()) {
    case Value::Type::Null:
        appendLeaf(out, "<null>", topLevel);
        break;
    case Value::Type::Bool:
    case Value::Type::Integer:
    case Value::Type::Real:
        // Booleans and numbers are never quoted, whatever their nesting.
        out += value.stringValue();
        break;
    case Value::Type::String:
        appendLeaf(out, *value.asString(), topLevel);
        break;
    case Value::Type::Data:
        // Data prints the same way at every level, braces included.
        appendData(out, *value.asData());
        break;
    case Value::Type::Date:
        appendLeaf(out, value.asDate()->description(), topLevel);
        break;
    case Value::Type::Object:
        appendLeaf(out, objectText(*value.asObject()), topLevel);
        break;
    case Value::Type::Array: {
        const Value::Array& array = *value.asArray();
        appendIndent(out, level);
        out += "(\n";
        for (std::size_t i = 0; i < array.size(); ++i) {
            appendIndent(out, level + 1);
            append(out, array[i], level + 1, false);
            // Array elements are separated by commas, with none after the last. A dictionary
            // instead ends every entry, the last one too, with ";".
            out += i + 1 < array.size() ? ",\n" : "\n";
        }
        appendIndent(out, level);
        out += ')';
        break;
    }
    case Value::Type::Dictionary: {
        appendIndent(out, level);
        out += "{\n";
        // Entries print in the dictionary's own iteration order. Keys follow the same
        // bare-or-quoted rule as string values.
        for (const auto& [key, item] : *value.asDictionary()) {
            appendIndent(out, level + 1);
            appendQuoted(out, key);
            out += " = ";
            append(out, item, level + 1, false);
            out += ";\n";
        }
        appendIndent(out, level);
        out += '}';
        break;
    }
    }
}

} // namespace

std::string Value::description() const
{
    std::string out;
    // Level 0 with topLevel set means the opener is not indented, and only a leaf at the root
    // escapes quoting.
    append(out, *this, 0, true);
    return out;
}

} // namespace os
