// The XML property-list format: reading the subset of XML that property lists
// use (a prolog, comments, CDATA, the standard and numeric entities), and
// writing the layout Foundation writes (tabs, <dict/> for an empty dictionary).
// Dates are ISO 8601 in UTC; a fraction of a second is written only when the
// date has one, with as many digits as reading it back exactly needs.

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "os/base/ValueInternal.h"
#include "os/base/TextCodec.h"

namespace os::detail {

namespace {

// The text written before the root value; write() starts its output with it and ends it with the
// matching "</plist>".
constexpr std::string_view kHeader =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\">\n";
// The base64 digits in value order: a character's index is its 6-bit value, which parseData looks
// up with find and appendBase64 reads by indexing.
constexpr std::string_view kBase64Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Only these four count as white space; other control characters are content.
bool isXMLSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Strips XML white space from both ends; boolean, integer, real and date content is trimmed before
// parsing, so "<integer> 5 </integer>" reads as 5.
std::string_view trimmed(std::string_view s)
{
    while (!s.empty() && isXMLSpace(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && isXMLSpace(s.back()))
        s.remove_suffix(1);
    return s;
}

// MARK: - Dates

// Seconds since 1970 of "YYYY-MM-DDTHH:MM:SS[.fraction]Z"; false when the text
// is not such a date.
bool parseDate(std::string_view s, double& seconds)
{
    // The cursor into s, shared by both lambdas; each one advances it, so the fields must be read
    // in order.
    std::size_t i = 0;
    // Reads at least minDigits and at most maxDigits digits into value; extra digits stay for the
    // next check, so a three-digit month fails at the following expect.
    auto number = [&](std::size_t minDigits, std::size_t maxDigits, std::int64_t& value) {
        std::size_t start = i;
        value = 0;
        while (i < s.size() && i - start < maxDigits && s[i] >= '0' && s[i] <= '9')
            value = value * 10 + (s[i++] - '0');
        return i - start >= minDigits;
    };
    // Consumes one character even on a mismatch; the caller returns false then anyway.
    auto expect = [&](char c) { return i < s.size() && s[i++] == c; };

    // A leading minus marks a negative year; the sign is applied after the digits are read.
    bool negativeYear = i < s.size() && s[i] == '-';
    if (negativeYear)
        ++i;
    std::int64_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    // Each field has a fixed width except the year, which takes 4 to 9 digits; the checks
    // short-circuit, so the first mismatch ends the parse.
    if (!number(4, 9, year) || !expect('-') || !number(2, 2, month) || !expect('-') || !number(2, 2, day) ||
        !expect('T') || !number(2, 2, hour) || !expect(':') || !number(2, 2, minute) || !expect(':') ||
        !number(2, 2, second))
        return false;
    if (negativeYear)
        year = -year;
    double fraction = 0;
    if (i < s.size() && s[i] == '.') {
        // Up to 15 digits exactly, as an integer over a power of ten; finer
        // digits are beyond a double's reach and ignored.
        std::size_t start = ++i;
        std::int64_t units = 0;
        double scale = 1;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
            if (i - start < 15) {
                units = units * 10 + (s[i] - '0');
                scale *= 10;
            }
            ++i;
        }
        // A dot without digits is rejected.
        if (i == start)
            return false;
        fraction = static_cast<double>(units) / scale;
    }
    // Only "Z" is accepted as a zone and nothing may follow it, so an offset such as "+01:00"
    // fails.
    if (!expect('Z') || i != s.size())
        return false;

    // February has 29 here; the leap test below rejects the 29th in other years.
    static constexpr std::array<int, 12> kDaysInMonth = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // In C++ a negative year's remainders are zero or negative, so a year such as -4 still counts
    // as leap.
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    // The number lambda never yields negatives, so the time fields need only upper bounds; a
    // second of 60 is rejected.
    if (month < 1 || month > 12 || day < 1 || day > kDaysInMonth[month - 1] || (month == 2 && day == 29 && !leap) ||
        hour > 23 || minute > 59 || second > 59)
        return false;
    std::int64_t days = daysFromCivil(year, static_cast<int>(month), static_cast<int>(day));
    // Example: "1970-01-02T00:00:01.5Z" gives 1 day, so 86400 + 1 = 86401 seconds, plus the
    // fraction 0.5, which is 86401.5.
    seconds = static_cast<double>(days * 86400 + hour * 3600 + minute * 60 + second) + fraction;
    return true;
}

// Only the date and time part, without fraction or "Z"; the year is padded to at least four
// digits.
std::string formatWholeSeconds(std::int64_t seconds)
{
    CivilTime t = civilFromSeconds(seconds);
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%04lld-%02d-%02dT%02d:%02d:%02d", static_cast<long long>(t.year),
                  t.month, t.day, t.hour, t.minute, t.second);
    return buffer;
}

// Appends the text to out, or returns false and appends nothing for NaN, infinities and magnitudes
// past kMaximumCivilSeconds.
bool formatDate(double seconds, std::string& out)
{
    if (!std::isfinite(seconds) || std::fabs(seconds) > kMaximumCivilSeconds)
        return false;
    // floor rather than truncation keeps the fraction in [0, 1) before 1970 as well: -0.25 gives
    // whole -1 and fraction 0.75, written as 23:59:59.75 of the day before.
    auto whole = static_cast<std::int64_t>(std::floor(seconds));
    double fraction = seconds - static_cast<double>(whole);
    if (fraction == 0) {
        out += formatWholeSeconds(whole) + "Z";
        return true;
    }
    // The fewest fraction digits (up to nanoseconds) that read back as the
    // same double.
    std::string text;
    // Keeps the first text whose parse equals seconds, else the nine-digit one. Example: 0.5
    // matches at once as ".5"; for -0.25 one digit gives ".8", which reads back as -0.2, so two
    // digits give ".75".
    for (int digits = 1; digits <= 9; ++digits) {
        double scale = std::pow(10.0, digits);
        auto units = std::llround(fraction * scale);
        std::int64_t second = whole;
        // When the fraction rounds to a whole second, as 0.96 does at one digit (10 units), the
        // text names the next second with no fraction; unless that is exact, the parse below fails
        // and more digits are tried.
        if (units >= static_cast<long long>(scale)) {
            ++second; // rounds up to the next whole second
            units = 0;
        }
        text = formatWholeSeconds(second);
        if (units != 0) {
            char buffer[32];
            // Zero-padded to the digit count, so 5 units at three digits become ".005", not ".5".
            std::snprintf(buffer, sizeof buffer, ".%0*lld", digits, static_cast<long long>(units));
            text += buffer;
        }
        text += 'Z';
        double back = 0;
        // Reading back through the reader's own parser means a text that matched here reads as the
        // same double later.
        if (parseDate(text, back) && back == seconds)
            break;
    }
    out += text;
    return true;
}

// MARK: - Reading

class XMLReader {
public:
    // Holds a view only; the text must outlive the reader.
    explicit XMLReader(std::string_view text) : s_(text) {}

    // Parses the whole text once; on failure, the error carries the offset and message that the
    // first fail() recorded.
    Result<Value> read()
    {
        Value root;
        if (!readDocument(root))
            return serializationError(kPropertyListReadCorruptError,
                                      "The XML property list is not valid at byte offset " +
                                          std::to_string(errorOffset_) + ": " + message_ + ".");
        return root;
    }

private:
    // Records the cursor as the error position and returns false, so callers can write "return
    // fail(...)"; callers that move pos_ back first make the offset point at the start of the
    // offending tag or content.
    bool fail(std::string message)
    {
        errorOffset_ = pos_;
        message_ = std::move(message);
        return false;
    }

    bool atEnd() const { return pos_ >= s_.size(); }
    // substr clamps at the end of the input, so near the end this compares a shorter string and
    // yields false.
    bool startsWith(std::string_view prefix) const { return s_.substr(pos_, prefix.size()) == prefix; }

    // Moves past `terminator`, failing when the input ends first.
    bool skipPast(std::string_view terminator, const char* what)
    {
        // The terminator is consumed too, so the cursor ends just after it.
        std::size_t end = s_.find(terminator, pos_);
        if (end == std::string_view::npos)
            return fail(std::string("an unterminated ") + what);
        pos_ = end + terminator.size();
        return true;
    }

    // White space, comments and processing instructions between elements.
    bool skipMisc()
    {
        // Loops because white space, comments and processing instructions may alternate in any
        // order; it returns at the first other character and leaves the cursor on it.
        for (;;) {
            while (!atEnd() && isXMLSpace(s_[pos_]))
                ++pos_;
            if (startsWith("<!--")) {
                if (!skipPast("-->", "comment"))
                    return false;
            } else if (startsWith("<?")) {
                if (!skipPast("?>", "processing instruction"))
                    return false;
            } else {
                return true;
            }
        }
    }

    // Called with the cursor on "<!DOCTYPE", whose 9 characters it skips; it then looks for a '>'
    // outside quotes and outside any bracketed subset, so a '>' within either does not end the
    // declaration.
    bool skipDoctype()
    {
        // <!DOCTYPE plist PUBLIC "..." "..." [internal subset]>
        pos_ += 9;
        char quote = 0;
        int brackets = 0;
        for (; !atEnd(); ++pos_) {
            char c = s_[pos_];
            if (quote) {
                if (c == quote)
                    quote = 0;
            } else if (c == '"' || c == '\'') {
                quote = c;
            } else if (c == '[') {
                ++brackets;
            } else if (c == ']') {
                --brackets;
            } else if (c == '>' && brackets <= 0) {
                ++pos_;
                return true;
            }
        }
        return fail("an unterminated document type declaration");
    }

    // The name is a view into the input.
    struct Tag {
        std::string_view name;
        bool empty = false; // <name/>
    };

    // ASCII letters, digits and "_:-." only; a name ends at any other character, and the rest of
    // the tag is skipped like attributes.
    static bool isNameCharacter(char c)
    {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == ':' ||
               c == '-' || c == '.';
    }

    // A start tag at the cursor; its attributes are skipped.
    bool readStartTag(Tag& tag)
    {
        // On failure the cursor stays on the offending character, so the error offset points at
        // it.
        if (atEnd() || s_[pos_] != '<')
            return fail(atEnd() ? "the document ends where an element was expected"
                                : "text where an element was expected");
        std::size_t start = ++pos_;
        while (!atEnd() && isNameCharacter(s_[pos_]))
            ++pos_;
        tag.name = s_.substr(start, pos_ - start);
        if (tag.name.empty())
            return fail("a malformed tag");
        // Attributes are passed over, not parsed; quotes are tracked so that a '>' inside an
        // attribute value does not end the tag.
        char quote = 0;
        for (; !atEnd(); ++pos_) {
            char c = s_[pos_];
            if (quote) {
                if (c == quote)
                    quote = 0;
            } else if (c == '"' || c == '\'') {
                quote = c;
            } else if (c == '>') {
                // A slash just before '>' marks a self-closing tag: for "<true/>" empty is true,
                // and no content or end tag follows.
                tag.empty = s_[pos_ - 1] == '/';
                ++pos_;
                return true;
            } else if (c == '<') {
                // A '<' outside quotes means the tag never closed.
                break;
            }
        }
        return fail("an unterminated tag");
    }

    // "</name>" at the cursor.
    bool readEndTag(std::string_view name)
    {
        // Compares "</" and the name only; a longer name such as "</dictx>" gets past this check
        // and fails at the '>' test below.
        if (!startsWith("</") || s_.substr(pos_ + 2, name.size()) != name)
            return fail("a missing </" + std::string(name) + ">");
        pos_ += 2 + name.size();
        // White space may come between the name and '>', as in "</dict >".
        while (!atEnd() && isXMLSpace(s_[pos_]))
            ++pos_;
        if (atEnd() || s_[pos_] != '>')
            return fail("a malformed </" + std::string(name) + ">");
        ++pos_;
        return true;
    }

    // Called with the cursor on '&'; decodes one entity into out and moves past its ';'.
    bool readEntity(std::string& out)
    {
        std::size_t end = s_.find(';', pos_);
        // The ';' must lie within 12 characters of the '&', which limits an entity name to 11
        // characters.
        if (end == std::string_view::npos || end - pos_ > 12)
            return fail("an unterminated entity");
        std::string_view entity = s_.substr(pos_ + 1, end - pos_ - 1);
        if (entity == "lt") {
            out += '<';
        } else if (entity == "gt") {
            out += '>';
        } else if (entity == "amp") {
            out += '&';
        } else if (entity == "quot") {
            out += '"';
        } else if (entity == "apos") {
            out += '\'';
        } else if (entity.size() > 1 && entity[0] == '#') {
            // Numeric references: "&#60;" is decimal and "&#x3C;" hexadecimal; only a lowercase
            // 'x' selects hexadecimal.
            bool hex = entity[1] == 'x';
            std::string_view digits = entity.substr(hex ? 2 : 1);
            std::uint32_t codePoint = 0;
            auto result = std::from_chars(digits.data(), digits.data() + digits.size(), codePoint, hex ? 16 : 10);
            // Rejects an empty number, trailing characters, overflow of 32 bits, zero, values past
            // the Unicode range and surrogates.
            if (digits.empty() || result.ec != std::errc() || result.ptr != digits.data() + digits.size() ||
                codePoint == 0 || codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF))
                return fail("an invalid character reference");
            os::text::appendUTF8(out, codePoint);
        } else {
            return fail("an unknown entity &" + std::string(entity) + ";");
        }
        pos_ = end + 1;
        return true;
    }

    // The character data of a scalar element up to and including its end tag.
    bool readText(const Tag& tag, std::string& out)
    {
        // A self-closing element has no content and no end tag; out stays as it was passed.
        if (tag.empty)
            return true;
        for (;;) {
            // Plain text is copied in runs up to the next markup or entity.
            std::size_t next = s_.find_first_of("<&", pos_);
            if (next == std::string_view::npos) {
                pos_ = s_.size();
                return fail("a missing </" + std::string(tag.name) + ">");
            }
            out.append(s_.substr(pos_, next - pos_));
            pos_ = next;
            if (s_[pos_] == '&') {
                if (!readEntity(out))
                    return false;
            } else if (startsWith("<![CDATA[")) {
                std::size_t start = pos_ + 9;
                if (!skipPast("]]>", "CDATA section"))
                    return false;
                // CDATA content is copied raw, without entity decoding; the length leaves out the
                // "]]>" that skipPast consumed.
                out.append(s_.substr(start, pos_ - 3 - start));
            } else if (startsWith("<!--")) {
                // A comment inside text is dropped, so "a<!--x-->b" reads as "ab".
                if (!skipPast("-->", "comment"))
                    return false;
            } else {
                // Any other '<' must start the matching end tag; a nested element fails here as a
                // missing end tag.
                return readEndTag(tag.name);
            }
        }
    }

    // UTF-8 validation covers the whole input before any parsing; the prolog of white space,
    // comments, processing instructions and an optional DOCTYPE comes next, then exactly one root,
    // then only more of that white space, comments and processing instructions.
    bool readDocument(Value& root)
    {
        if (startsWith("\xEF\xBB\xBF"))
            pos_ += 3;
        if (!isValidUTF8(s_))
            return fail("the text is not UTF-8");
        if (!skipMisc())
            return false;
        if (startsWith("<!DOCTYPE")) {
            if (!skipDoctype() || !skipMisc())
                return false;
        }
        // Remembered so that a root other than <plist> can be read again from its start tag by
        // readValue.
        std::size_t rootStart = pos_;
        Tag tag;
        if (!readStartTag(tag))
            return false;
        if (tag.name == "plist") {
            // "<plist/>" is rejected here and "<plist></plist>" just below, both as empty.
            if (tag.empty || !skipMisc())
                return tag.empty ? fail("the property list is empty") : false;
            if (startsWith("</"))
                return fail("the property list is empty");
            // Exactly one value is allowed inside <plist>; a second one fails at readEndTag.
            if (!readValue(root, 0) || !skipMisc() || !readEndTag("plist"))
                return false;
        } else {
            // A bare value without the <plist> element.
            pos_ = rootStart;
            if (!readValue(root, 0))
                return false;
        }
        if (!skipMisc())
            return false;
        // fail returns false, so this succeeds only at the end of the input.
        return atEnd() || fail("content after the property list");
    }

    // depth counts the enclosing collections, starting at 0 for the root, and is checked before
    // entering a dict or array, so kMaximumValueDepth nested collections are accepted and one more
    // fails.
    bool readValue(Value& out, std::size_t depth)
    {
        std::size_t tagStart = pos_;
        Tag tag;
        if (!readStartTag(tag))
            return false;
        if (tag.name == "dict" || tag.name == "array") {
            if (depth >= kMaximumValueDepth) {
                pos_ = tagStart;
                return fail("the collections are nested too deeply");
            }
            return tag.name == "dict" ? readDictionary(tag, out, depth) : readArray(tag, out, depth);
        }
        std::string text;
        if (tag.name == "string") {
            if (!readText(tag, text))
                return false;
            out = Value(std::move(text));
            return true;
        }
        if (tag.name == "true" || tag.name == "false") {
            if (!readText(tag, text))
                return false;
            // "<true/>" and "<true></true>" pass; white space inside is tolerated, and any other
            // text fails.
            if (!trimmed(text).empty())
                return fail("a boolean with content");
            out = Value(tag.name == "true");
            return true;
        }
        // Data content is not trimmed because parseData skips white space anywhere, including the
        // line breaks between base64 lines.
        if (tag.name == "integer" || tag.name == "real" || tag.name == "date" || tag.name == "data") {
            std::size_t contentStart = pos_;
            if (!readText(tag, text))
                return false;
            bool parsed = tag.name == "integer" ? parseInteger(trimmed(text), out)
                          : tag.name == "real"  ? parseReal(trimmed(text), out)
                          : tag.name == "date"  ? parseDateValue(trimmed(text), out)
                                                : parseData(text, out);
            if (!parsed) {
                // The cursor goes back to the start of the content, so the error offset points
                // there and not past the end tag.
                pos_ = contentStart;
                return fail("an invalid <" + std::string(tag.name) + ">");
            }
            return true;
        }
        pos_ = tagStart;
        return fail("an unknown element <" + std::string(tag.name) + ">");
    }

    // "<array/>" yields an empty array; otherwise values are read until an end tag, which must be
    // "</array>".
    bool readArray(const Tag& tag, Value& out, std::size_t depth)
    {
        Value::Array items;
        if (!tag.empty) {
            for (;;) {
                if (!skipMisc())
                    return false;
                if (startsWith("</")) {
                    if (!readEndTag("array"))
                        return false;
                    break;
                }
                Value item;
                if (!readValue(item, depth + 1))
                    return false;
                items.push_back(std::move(item));
            }
        }
        out = Value(std::move(items));
        return true;
    }

    // Entries alternate a <key> and a value; an end tag ends the dictionary and must be "</dict>".
    bool readDictionary(const Tag& tag, Value& out, std::size_t depth)
    {
        Value::Dictionary entries;
        if (!tag.empty) {
            for (;;) {
                if (!skipMisc())
                    return false;
                if (startsWith("</")) {
                    if (!readEndTag("dict"))
                        return false;
                    break;
                }
                Tag keyTag;
                std::string key;
                std::size_t keyStart = pos_;
                if (!readStartTag(keyTag))
                    return false;
                if (keyTag.name != "key") {
                    pos_ = keyStart;
                    return fail("a dictionary entry without a <key>");
                }
                // "<key/>" gives an empty key.
                if (!readText(keyTag, key) || !skipMisc())
                    return false;
                // A key followed directly by an end tag has no value.
                if (startsWith("</"))
                    return fail("a key without a value");
                Value item;
                if (!readValue(item, depth + 1))
                    return false;
                entries.set(std::move(key), std::move(item));
            }
        }
        out = Value(std::move(entries));
        return true;
    }

    // Decimal or 0x-hexadecimal, with a sign. Values past INT64_MAX that fit
    // 64 unsigned bits become reals, as in JSON.
    static bool parseInteger(std::string_view s, Value& out)
    {
        // Example: "-0x10" gives base 16, magnitude 16 and the value -16; "0x" alone is too short
        // for the prefix test and then fails as decimal.
        bool negative = false;
        if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
            negative = s[0] == '-';
            s.remove_prefix(1);
        }
        int base = 10;
        if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
            base = 16;
            s.remove_prefix(2);
        }
        std::uint64_t magnitude = 0;
        auto result = std::from_chars(s.data(), s.data() + s.size(), magnitude, base);
        // An empty number, trailing characters and values past 64 bits, which from_chars reports
        // as out of range, all fail.
        if (s.empty() || result.ec != std::errc() || result.ptr != s.data() + s.size())
            return false;
        if (negative) {
            // A minus sign allows up to 2^63: "-9223372036854775808" gives 0 - 2^63 in unsigned
            // arithmetic, which converts to the smallest int64.
            if (magnitude > std::uint64_t(1) << 63)
                return false;
            out = Value(static_cast<std::int64_t>(0 - magnitude));
        } else {
            out = Value(magnitude);
        }
        return true;
    }

    static bool parseReal(std::string_view s, Value& out)
    {
        // A lowercased copy, so the special words match in any case, such as "NaN" or "-Infinity";
        // numbers are parsed from s itself.
        std::string lower;
        for (char c : s)
            lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
        if (lower == "nan") {
            out = Value(std::nan(""));
            return true;
        }
        if (lower == "inf" || lower == "+inf" || lower == "infinity" || lower == "+infinity" || lower == "-inf" ||
            lower == "-infinity") {
            out = Value(lower[0] == '-' ? -HUGE_VAL : HUGE_VAL);
            return true;
        }
        // from_chars rejects a leading '+', so it is removed here; a leading '-' is left for
        // from_chars.
        if (!s.empty() && s[0] == '+')
            s.remove_prefix(1);
        double value = 0;
        auto result = std::from_chars(s.data(), s.data() + s.size(), value);
        // Out-of-range text such as "1e400" is accepted rather than rejected.
        if (s.empty() || result.ptr != s.data() + s.size() ||
            (result.ec != std::errc() && result.ec != std::errc::result_out_of_range))
            return false;
        if (result.ec == std::errc::result_out_of_range)
            value = saturatedDecimal(s); // from_chars leaves it unset
        out = Value(value);
        return true;
    }

    static bool parseDateValue(std::string_view s, Value& out)
    {
        double seconds = 0;
        if (!parseDate(s, seconds))
            return false;
        out = Value(Date::fromTimeIntervalSince1970(seconds));
        return true;
    }

    static bool parseData(std::string_view s, Value& out)
    {
        Value::Data data;
        // Four base64 digits make three bytes, so this is the size when the text has no white
        // space.
        data.reserve(s.size() * 3 / 4);
        std::uint32_t buffer = 0;
        int bits = 0;
        // Once a '=' appears, only white space and further '=' may follow, and a digit after it
        // fails; the number of '=' is not checked.
        bool padding = false;
        for (char c : s) {
            if (isXMLSpace(c))
                continue;
            if (c == '=') {
                padding = true;
                continue;
            }
            std::size_t digit = kBase64Alphabet.find(c);
            if (digit == std::string_view::npos || padding)
                return false;
            // Each digit adds 6 bits, and whenever 8 or more are held the top 8 become a byte and
            // are cleared. Example: "TWE=" yields 0x4D after 'W' and 0x61 after 'E', and the 2
            // bits left over are dropped.
            buffer = (buffer << 6) | static_cast<std::uint32_t>(digit);
            bits += 6;
            if (bits >= 8) {
                bits -= 8;
                data.push_back(static_cast<std::uint8_t>(buffer >> bits));
                buffer &= (1u << bits) - 1;
            }
        }
        out = Value(std::move(data));
        return true;
    }

    // A view into the constructor's text; every Tag name also points into it.
    std::string_view s_;
    // Byte offset of the cursor; every read method advances it.
    std::size_t pos_ = 0;
    // Set together with message_ by fail; only read() uses them.
    std::size_t errorOffset_ = 0;
    std::string message_;
};

// MARK: - Writing

class XMLWriter {
public:
    // Builds the whole document in out_; on failure the partial output is discarded and only the
    // error is returned.
    Result<std::string> write(const Value& root)
    {
        out_ = kHeader;
        Error error;
        // The root is written at level 0 without indentation, on the line after the header.
        if (!writeValue(root, KeyPath{}, 0, error))
            return error;
        out_ += "\n</plist>\n";
        return std::move(out_);
    }

private:
    void indent(std::size_t level) { out_.append(level, '\t'); }

    // Puts the key path of the offending value into the message, so it says where in the tree the
    // value sits.
    Error invalid(const KeyPath& path, const std::string& why) const
    {
        return serializationError(kPropertyListWriteInvalidError,
                                  "A property list cannot hold " + path.describe() + ": " + why + ".");
    }

    // Escapes markup; fails on text that XML 1.0 cannot carry at all.
    bool appendEscaped(std::string_view text, const KeyPath& path, Error& error)
    {
        if (!isValidUTF8(text)) {
            error = invalid(path, "it is not UTF-8");
            return false;
        }
        // Bytes of multi-byte UTF-8 sequences are 0x80 or more as unsigned and pass through
        // unchanged.
        for (char c : text) {
            switch (c) {
            case '&': out_ += "&amp;"; break;
            case '<': out_ += "&lt;"; break;
            case '>': out_ += "&gt;"; break;
            // A raw carriage return would read back as a line feed.
            case '\r': out_ += "&#13;"; break;
            // Tab and line feed are written raw; other characters below 0x20 fail in the default
            // case.
            case '\t':
            case '\n': out_ += c; break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) {
                    error = invalid(path, "it contains a control character that XML cannot represent");
                    return false;
                }
                out_ += c;
            }
        }
        return true;
    }

    // Each 3 bytes become 4 characters; a line holds 76 characters (19 groups), is indented to
    // level and ends with a line feed. Example: the bytes 0x4D 0x61 give "TWE=". Empty data writes
    // nothing.
    void appendBase64(const Value::Data& data, std::size_t level)
    {
        constexpr std::size_t kLineLength = 76;
        std::size_t column = 0;
        for (std::size_t i = 0; i < data.size(); i += 3) {
            std::uint32_t chunk = std::uint32_t(data[i]) << 16;
            std::size_t available = data.size() - i;
            if (available > 1)
                chunk |= std::uint32_t(data[i + 1]) << 8;
            if (available > 2)
                chunk |= data[i + 2];
            if (column == 0)
                indent(level);
            out_ += kBase64Alphabet[(chunk >> 18) & 0x3F];
            out_ += kBase64Alphabet[(chunk >> 12) & 0x3F];
            out_ += available > 1 ? kBase64Alphabet[(chunk >> 6) & 0x3F] : '=';
            out_ += available > 2 ? kBase64Alphabet[chunk & 0x3F] : '=';
            column += 4;
            if (column >= kLineLength) {
                out_ += '\n';
                column = 0;
            }
        }
        if (column != 0)
            out_ += '\n';
    }

    // level sets the indentation of the element's inner lines and path names the value in error
    // messages; the caller has already indented the opening tag and writes the line feed after the
    // element.
    bool writeValue(const Value& value, const KeyPath& path, std::size_t level, Error& error)
    {
        switch (value.type()) {
        case Value::Type::Null:
        case Value::Type::Object:
            error = unwritableInPropertyList(value, path);
            return false;
        case Value::Type::Bool:
            out_ += *value.asBool() ? "<true/>" : "<false/>";
            return true;
        case Value::Type::Integer:
            out_ += "<integer>" + std::to_string(*value.asInteger()) + "</integer>";
            return true;
        case Value::Type::Real: {
            double d = *value.asReal();
            out_ += "<real>";
            // The words written for NaN and the infinities are among those parseReal accepts.
            out_ += std::isnan(d) ? "nan" : std::isinf(d) ? (d < 0 ? "-infinity" : "+infinity") : formatReal(d);
            out_ += "</real>";
            return true;
        }
        case Value::Type::Date:
            out_ += "<date>";
            if (!formatDate(value.asDate()->timeIntervalSince1970(), out_)) {
                error = invalid(path, "it is a date that no calendar can name");
                return false;
            }
            out_ += "</date>";
            return true;
        case Value::Type::Data:
            // The base64 lines stand on their own lines at the element's level, followed by the
            // indented end tag; empty data gives "<data>", a line feed, the indent and "</data>".
            out_ += "<data>\n";
            appendBase64(*value.asData(), level);
            indent(level);
            out_ += "</data>";
            return true;
        case Value::Type::String:
            out_ += "<string>";
            if (!appendEscaped(*value.asString(), path, error))
                return false;
            out_ += "</string>";
            return true;
        case Value::Type::Array:
        case Value::Type::Dictionary:
            // Checked before recursing, so a collection that is too deep fails with its path
            // instead of being written.
            if (path.depth() >= kMaximumValueDepth) {
                error = invalid(path, "it is nested too deeply");
                return false;
            }
            return value.isArray() ? writeArray(*value.asArray(), path, level, error)
                                   : writeDictionary(*value.asDictionary(), path, level, error);
        }
        return false;
    }

    // An empty array is written self-closing; otherwise each item takes its own line one tab
    // deeper, and the end tag is indented to level.
    bool writeArray(const Value::Array& items, const KeyPath& path, std::size_t level, Error& error)
    {
        if (items.empty()) {
            out_ += "<array/>";
            return true;
        }
        out_ += "<array>\n";
        for (std::size_t i = 0; i < items.size(); ++i) {
            indent(level + 1);
            if (!writeValue(items[i], path.child(i), level + 1, error))
                return false;
            out_ += '\n';
        }
        indent(level);
        out_ += "</array>";
        return true;
    }

    // Keys are escaped like strings, with the entry's path for errors; the key and the value take
    // a line each, one tab deeper, in the order the dictionary iterates.
    bool writeDictionary(const Value::Dictionary& entries, const KeyPath& path, std::size_t level, Error& error)
    {
        if (entries.empty()) {
            out_ += "<dict/>";
            return true;
        }
        out_ += "<dict>\n";
        for (const auto& [key, item] : entries) {
            KeyPath childPath = path.child(key);
            indent(level + 1);
            out_ += "<key>";
            if (!appendEscaped(key, childPath, error))
                return false;
            out_ += "</key>\n";
            indent(level + 1);
            if (!writeValue(item, childPath, level + 1, error))
                return false;
            out_ += '\n';
        }
        indent(level);
        out_ += "</dict>";
        return true;
    }

    std::string out_;
};

} // namespace

// A new reader for each call, so calls share no state.
Result<Value> readXMLPropertyList(std::string_view text)
{
    return XMLReader(text).read();
}

// A new writer for each call; the result is the complete document or the first error found.
Result<std::string> writeXMLPropertyList(const Value& value)
{
    return XMLWriter().write(value);
}

} // namespace os::detail
