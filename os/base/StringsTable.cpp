/*
 * Turns the bytes of a strings table into a dictionary of strings. parse first sniffs the form. A
 * binary property list goes straight to Value::fromPropertyList. Otherwise a UTF-8 byte-order mark
 * is dropped, or UTF-16 with a mark is converted to UTF-8. Text that then begins like an XML
 * property list also goes to the property-list reader; the rest is checked for valid UTF-8 and
 * handed to Parser, a one-pass reader that tracks a byte position and a line number. read wraps
 * parse and puts the file path into any error.
 */
#include "os/base/StringsTable.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

#include "os/base/Files.h"
#include "os/base/TextCodec.h"

namespace os {
namespace {

constexpr std::int64_t kCorruptPropertyListCode = 3840;

Error parseError(std::string message, int line)
{
    message += " at line ";
    message += std::to_string(line);
    Value::Dictionary info{{Error::kLocalizedDescriptionKey, Value(std::move(message))}, {"NSLineNumber", Value(line)}};
    return Error(Error::kCocoaDomain, kCorruptPropertyListCode, std::move(info));
}

bool isHighSurrogate(std::uint32_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool isLowSurrogate(std::uint32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

std::uint32_t combineSurrogates(std::uint32_t high, std::uint32_t low)
{
    // Example: 0xD83D and 0xDE00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
    return 0x10000 + ((high - 0xD800) << 10) + (low - 0xDC00);
}

// UTF-16 (after its byte-order mark) to UTF-8; an unpaired surrogate becomes U+FFFD.
Result<std::string> decodeUTF16(std::string_view bytes, bool bigEndian)
{
    // An odd trailing byte is dropped so the rest can still be decoded; the decoded text is used
    // only to count lines for the error.
    const bool truncated = bytes.size() % 2 != 0;
    if (truncated)
        bytes.remove_suffix(1);
    auto unitAt = [&](std::size_t i) -> std::uint32_t {
        auto b0 = static_cast<unsigned char>(bytes[i]);
        auto b1 = static_cast<unsigned char>(bytes[i + 1]);
        // The bytes 0x00 0x41 give 0x0041 when big-endian and 0x4100 when little-endian.
        return bigEndian ? (b0 << 8 | b1) : (b1 << 8 | b0);
    };
    std::string text;
    text.reserve(bytes.size() / 2);
    for (std::size_t i = 0; i < bytes.size(); i += 2) {
        std::uint32_t u = unitAt(i);
        // The size is even, so i + 2 < size means the whole next unit is present. A high surrogate
        // pairs only with a low one that follows at once; any other lone unit is written as U+FFFD
        // by appendUTF8.
        if (isHighSurrogate(u) && i + 2 < bytes.size() && isLowSurrogate(unitAt(i + 2))) {
            os::text::appendUTF8(text, combineSurrogates(u, unitAt(i + 2)));
            i += 2;
        } else {
            os::text::appendUTF8(text, u);
        }
    }
    if (truncated)
        return parseError("Truncated UTF-16 text", 1 + static_cast<int>(std::count(text.begin(), text.end(), '\n')));
    return text;
}

// The line of the first byte that is not well-formed UTF-8, or 0.
int firstInvalidUTF8Line(std::string_view text)
{
    int line = 1;
    std::size_t i = 0;
    while (i < text.size()) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c == '\n')
            ++line;
        if (c < 0x80) {
            ++i;
            continue;
        }
        // The lead byte gives the sequence length: C2–DF starts 2 bytes, E0–EF 3, F0–F4 4. A stray
        // continuation byte (80–BF), C0, C1 or F5 and above gives 0, and a sequence cut off by the
        // end of the text is also rejected.
        std::size_t length = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
        if (length == 0 || i + length > text.size())
            return line;
        auto c1 = static_cast<unsigned char>(text[i + 1]);
        // Rejects overlong forms (E0 then below A0, F0 then below 90), surrogates (ED then above
        // 9F, as ED A0 80 would encode U+D800) and code points past U+10FFFF (F4 then above 8F).
        if ((c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 > 0x9F) || (c == 0xF0 && c1 < 0x90) || (c == 0xF4 && c1 > 0x8F))
            return line;
        for (std::size_t k = 1; k < length; ++k) {
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80)
                return line;
        }
        i += length;
    }
    return 0;
}

bool isUnquotedCharacter(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.'
           || c == '$' || c == ':' || c == '/' || c == '-';
}

// The old-style property-list text form, restricted to a flat dictionary of
// strings (optionally inside braces).
class Parser {
public:
    // Only a view is kept, so the text must outlive the parser.
    explicit Parser(std::string_view text) : text_(text) {}

    Result<Value::Dictionary> parse()
    {
        Value::Dictionary table;
        if (auto skipped = skipSpaceAndComments(); !skipped)
            return skipped.error();
        // peek() returns '\0' at the end, so empty input is unbraced and yields an empty
        // dictionary.
        const bool braced = peek() == '{';
        if (braced)
            ++pos_;
        for (;;) {
            if (auto skipped = skipSpaceAndComments(); !skipped)
                return skipped.error();
            // In the braced form, reaching the end before '}' is an error; unbraced text simply
            // ends here.
            if (atEnd()) {
                if (braced)
                    return parseError("Missing '}'", line_);
                break;
            }
            if (braced && peek() == '}') {
                ++pos_;
                if (auto skipped = skipSpaceAndComments(); !skipped)
                    return skipped.error();
                // Only spaces and comments may follow the closing brace.
                if (!atEnd())
                    return unexpected("after '}'");
                break;
            }
            auto key = readString();
            if (!key)
                return key.error();
            if (auto skipped = skipSpaceAndComments(); !skipped)
                return skipped.error();
            if (peek() == ';') {
                // `"key";` stands for `"key" = "key";`.
                ++pos_;
                // The value is copied from the key before the key is moved into the table.
                std::string value = *key;
                table.set(std::move(*key), Value(std::move(value)));
                continue;
            }
            if (peek() != '=')
                return atEnd() ? parseError("Missing '=' after a key", line_) : unexpected("where '=' belongs");
            ++pos_;
            if (auto skipped = skipSpaceAndComments(); !skipped)
                return skipped.error();
            auto value = readString();
            if (!value)
                return value.error();
            if (auto skipped = skipSpaceAndComments(); !skipped)
                return skipped.error();
            if (peek() != ';')
                return atEnd() ? parseError("Missing ';' after a value", line_) : unexpected("where ';' belongs");
            ++pos_;
            table.set(std::move(*key), Value(std::move(*value)));
        }
        return table;
    }

private:
    bool atEnd() const { return pos_ >= text_.size(); }
    // Past the end this returns '\0' instead of reading out of range, so callers compare without
    // bounds checks and use atEnd() to tell a real NUL apart.
    char peek(std::size_t ahead = 0) const { return pos_ + ahead < text_.size() ? text_[pos_ + ahead] : '\0'; }

    Error unexpected(std::string_view where) const
    {
        auto c = static_cast<unsigned char>(peek());
        std::string message = "Unexpected character ";
        if (c >= 0x21 && c < 0x7F) {
            message += '\'';
            message += static_cast<char>(c);
            message += '\'';
        } else {
            static constexpr char kDigits[] = "0123456789ABCDEF";
            message += "0x";
            message += kDigits[c >> 4];
            message += kDigits[c & 0x0F];
        }
        message += ' ';
        message += where;
        return parseError(std::move(message), line_);
    }

    // Fails only on a block comment with no end. A line comment stops at its newline rather than
    // past it, so the newline branch still counts that line.
    Result<void> skipSpaceAndComments()
    {
        while (!atEnd()) {
            char c = peek();
            if (c == '\n') {
                ++line_;
                ++pos_;
            } else if (c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v') {
                ++pos_;
            } else if (c == '/' && peek(1) == '*') {
                // The error names the line where the comment began, not the end of the text.
                const int start = line_;
                std::size_t close = text_.find("*/", pos_ + 2);
                if (close == std::string_view::npos)
                    return parseError("Unterminated comment starting", start);
                line_ += static_cast<int>(std::count(text_.begin() + static_cast<std::ptrdiff_t>(pos_),
                                                     text_.begin() + static_cast<std::ptrdiff_t>(close), '\n'));
                pos_ = close + 2;
            } else if (c == '/' && peek(1) == '/') {
                std::size_t newline = text_.find('\n', pos_);
                pos_ = newline == std::string_view::npos ? text_.size() : newline;
            } else {
                break;
            }
        }
        return {};
    }

    Result<std::string> readString()
    {
        char c = peek();
        // A quoted string closes only on its own quote character, so the other kind may appear
        // unescaped inside it.
        if (c == '"' || c == '\'')
            return readQuoted(c);
        if (!isUnquotedCharacter(c))
            return atEnd() ? parseError("Missing a string", line_) : unexpected("where a string belongs");
        std::size_t start = pos_;
        // "//" and "/*" begin a comment even right after a word.
        while (!atEnd() && isUnquotedCharacter(peek()) && !(peek() == '/' && (peek(1) == '/' || peek(1) == '*')))
            ++pos_;
        return std::string(text_.substr(start, pos_ - start));
    }

    Result<std::string> readQuoted(char quote)
    {
        // Saved so that an unterminated string is reported at its opening line.
        const int start = line_;
        ++pos_;
        std::string out;
        for (;;) {
            if (atEnd())
                return parseError("Unterminated string starting", start);
            char c = text_[pos_++];
            if (c == quote)
                return out;
            if (c == '\n')
                ++line_;
            if (c != '\\') {
                out.push_back(c);
                continue;
            }
            // A backslash as the last byte leaves the string unterminated; this check also
            // guarantees readEscape a byte to read.
            if (atEnd())
                return parseError("Unterminated string starting", start);
            readEscape(out);
        }
    }

    // After a backslash.
    void readEscape(std::string& out)
    {
        char c = text_[pos_++];
        switch (c) {
        case 'a': out.push_back('\a'); return;
        case 'b': out.push_back('\b'); return;
        case 'f': out.push_back('\f'); return;
        case 'n': out.push_back('\n'); return;
        case 'r': out.push_back('\r'); return;
        case 't': out.push_back('\t'); return;
        case 'v': out.push_back('\v'); return;
        case 'U':
        case 'u': {
            std::optional<std::uint32_t> unit = readHexUnit();
            if (!unit) {
                out.push_back(c);
                return;
            }
            std::uint32_t code = *unit;
            // "\UD83D\UDE00" becomes U+1F600. If the second escape is no low surrogate, the
            // position is rewound.
            if (isHighSurrogate(code) && peek() == '\\' && (peek(1) == 'U' || peek(1) == 'u')) {
                std::size_t saved = pos_;
                pos_ += 2;
                std::optional<std::uint32_t> low = readHexUnit();
                if (low && isLowSurrogate(*low))
                    code = combineSurrogates(code, *low);
                else
                    pos_ = saved; // the next escape stands on its own
            }
            os::text::appendUTF8(out, code); // an unpaired surrogate becomes U+FFFD
            return;
        }
        default:
            break;
        }
        if (c >= '0' && c <= '7') {
            std::uint32_t code = static_cast<std::uint32_t>(c - '0');
            // Up to three octal digits, so "\101" gives 'A'. The value is written as a code point,
            // so "\377" becomes U+00FF (two UTF-8 bytes) rather than a raw byte.
            for (int digits = 1; digits < 3 && peek() >= '0' && peek() <= '7'; ++digits)
                code = code * 8 + static_cast<std::uint32_t>(text_[pos_++] - '0');
            os::text::appendUTF8(out, code);
            return;
        }
        // An escaped newline still advances the line count.
        if (c == '\n')
            ++line_;
        // \" \' \\ and any other character stand for themselves.
        out.push_back(c);
    }

    // One to four hexadecimal digits, as a UTF-16 code unit.
    std::optional<std::uint32_t> readHexUnit()
    {
        std::uint32_t unit = 0;
        int digits = 0;
        // Stops after four digits, so "\U00e45" gives 'ä' followed by a literal '5'.
        for (; digits < 4; ++digits) {
            int v = os::text::hexDigitValue(peek());
            if (v < 0)
                break;
            unit = unit * 16 + static_cast<std::uint32_t>(v);
            ++pos_;
        }
        return digits > 0 ? std::optional(unit) : std::nullopt;
    }

    std::string_view text_;
    std::size_t pos_ = 0;
    int line_ = 1;
};

bool startsWith(std::string_view text, std::string_view prefix)
{
    return text.substr(0, prefix.size()) == prefix;
}

bool looksLikeXMLPropertyList(std::string_view text)
{
    // Only ASCII whitespace is skipped before the XML markers.
    std::size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos)
        return false;
    text.remove_prefix(first);
    return startsWith(text, "<?xml") || startsWith(text, "<!DOCTYPE") || startsWith(text, "<plist");
}

Result<Value::Dictionary> parsePropertyList(std::string_view bytes)
{
    auto value = Value::fromPropertyList(bytes);
    if (!value)
        return value.error();
    if (Value::Dictionary* dictionary = value->asDictionary())
        return std::move(*dictionary);
    // A root of another type is refused with the same code but no line number.
    return Error(Error::kCocoaDomain, kCorruptPropertyListCode,
                 std::string("The property list of a strings table is not a dictionary"));
}

} // namespace

Result<Value::Dictionary> StringsTable::parse(std::string_view bytes)
{
    // The binary signature is checked on the raw bytes, before any byte-order-mark handling,
    // because the data is not text.
    if (startsWith(bytes, "bplist"))
        return parsePropertyList(bytes);

    std::string decoded;
    std::string_view text = bytes;
    if (startsWith(bytes, "\xEF\xBB\xBF")) {
        text.remove_prefix(3);
    } else if (startsWith(bytes, "\xFE\xFF") || startsWith(bytes, "\xFF\xFE")) {
        // FE FF marks big-endian text and FF FE little-endian. text then views decoded, which
        // lives until the parse below has finished.
        auto utf8 = decodeUTF16(bytes.substr(2), bytes[0] == '\xFE');
        if (!utf8)
            return utf8.error();
        decoded = std::move(*utf8);
        text = decoded;
    }
    // This check runs after decoding, so a UTF-16 XML property list reaches the property-list
    // reader as UTF-8.
    if (looksLikeXMLPropertyList(text))
        return parsePropertyList(text);
    // Invalid UTF-8 is rejected up front with its line, so Parser only ever sees well-formed text.
    if (int line = firstInvalidUTF8Line(text); line != 0)
        return parseError("Invalid UTF-8", line);
    return Parser(text).parse();
}

Result<Value::Dictionary> StringsTable::parse(const Value::Data& bytes)
{
    // The bytes are viewed as characters without copying.
    return parse(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

Result<Value::Dictionary> StringsTable::read(const std::filesystem::path& path)
{
    auto bytes = files::readTextFile(path);
    if (!bytes)
        return bytes.error();
    auto table = parse(*bytes);
    if (table)
        return table;
    const Error& error = table.error();
    Value::Dictionary info = error.userInfo();
    info.set(Error::kLocalizedDescriptionKey, path.native() + ": " + error.localizedDescription());
    info.set(Error::kFilePathKey, path.native());
    return Error(error.domain(), error.code(), std::move(info));
}

} // namespace os
