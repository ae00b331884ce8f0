/*
 * Implements os::format by scanning the pattern once. Literal text is copied as it is. Each %
 * directive is parsed into a Directive, which holds the position, flags, width, precision, length
 * modifier and conversion. The directive is then handed to the append function for its conversion
 * family, which writes into the output string. Arguments are taken in order through one Arguments
 * cursor, or by index for positional directives, and an index past the end yields a shared null
 * Value. Widths and precisions are clamped to kMaximumField, which is what lets the fixed stack
 * buffers in appendInteger and appendReal hold any result.
 */
#include "os/base/Format.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>

#include "os/base/TextCodec.h"

namespace os {
namespace {

// The cap on every width and precision; the digit buffers below are sized from it, so raising it
// means resizing them.
constexpr int kMaximumField = 4096;

// One parsed directive; a default-constructed one means no flags, width 0, no precision and no
// length modifier.
struct Directive {
    bool left = false;
    bool plus = false;
    bool space = false;
    bool zero = false;
    bool alternate = false;
    int width = 0;
    int precision = -1; // none
    int bits = 0;       // length modifier: 8 (hh), 16 (h), 64 (l, ll, q, z, t, j); 0 when absent
    char conversion = 0;
};

// A function-local static, so at() can return a reference even for an index with no argument.
const Value& nullArgument()
{
    static const Value null;
    return null;
}

// next() advances even past the end, so every later directive also gets the null value; at() never
// moves the cursor, so in "%2$d %d" the second directive still takes argument 0.
class Arguments {
public:
    explicit Arguments(std::span<const Value> args) : args_(args) {}

    const Value& at(std::size_t index) const { return index < args_.size() ? args_[index] : nullArgument(); }
    const Value& next() { return at(next_++); }

private:
    std::span<const Value> args_;
    std::size_t next_ = 0;
};

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

// Reads digits at `i`, saturating at kMaximumField; -1 when there are none.
int readNumber(std::string_view pattern, std::size_t& i)
{
    if (i >= pattern.size() || !isDigit(pattern[i]))
        return -1;
    int n = 0;
    while (i < pattern.size() && isDigit(pattern[i])) {
        // Capping n before the next multiply keeps a long digit run like "99999999999" from
        // overflowing int; callers then clamp the result to kMaximumField.
        n = std::min(n * 10 + (pattern[i] - '0'), kMaximumField * 10);
        ++i;
    }
    return n;
}

// "n$" at `i`: the zero-based argument index, advancing past it; else -1 and `i` stays.
long readPosition(std::string_view pattern, std::size_t& i)
{
    // Works on a copy of the index so a non-position leaves `i` alone: in "%05d" the digits "05"
    // are read as 5, but no '$' follows, so the '0' is parsed again as a flag. "%0$d" is no
    // position either, since n must be positive.
    std::size_t j = i;
    int n = readNumber(pattern, j);
    if (n > 0 && j < pattern.size() && pattern[j] == '$') {
        i = j + 1;
        return n - 1;
    }
    return -1;
}

std::size_t codePointCount(std::string_view text)
{
    // Counts every byte that is not a UTF-8 continuation byte (10xxxxxx), so "é" (two bytes)
    // counts as 1.
    return static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// The first `count` code points of `text`.
std::string_view prefixOfCodePoints(std::string_view text, std::size_t count)
{
    std::size_t seen = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Cuts at the lead byte of code point count+1, so a multi-byte character is never split; a
        // count of 0 yields an empty view.
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            if (seen == count)
                return text.substr(0, i);
            ++seen;
        }
    }
    return text;
}

// Text padded with spaces to the width, counted in characters.
void appendPadded(std::string& out, std::string_view text, const Directive& d)
{
    // The 0 flag does not apply to text: padding is always spaces, and with no width no counting
    // is done.
    std::size_t length = d.width > 0 ? codePointCount(text) : 0;
    std::size_t padding = static_cast<std::size_t>(d.width) > length ? static_cast<std::size_t>(d.width) - length : 0;
    if (!d.left)
        out.append(padding, ' ');
    out.append(text);
    if (d.left)
        out.append(padding, ' ');
}

// A number made of a sign or "0x" prefix and its digits: zero padding goes
// between the two.
void appendNumber(std::string& out, std::string_view prefix, std::string_view digits, const Directive& d,
                  bool zeroPaddingAllowed)
{
    std::size_t length = prefix.size() + digits.size();
    std::size_t padding = static_cast<std::size_t>(d.width) > length ? static_cast<std::size_t>(d.width) - length : 0;
    // Zero padding goes after the prefix: width 8 with "-" and "42" gives "-0000042". '-'
    // overrides '0', and the caller can forbid zero padding.
    if (d.zero && !d.left && zeroPaddingAllowed) {
        out.append(prefix);
        out.append(padding, '0');
        out.append(digits);
        return;
    }
    if (!d.left)
        out.append(padding, ' ');
    out.append(prefix);
    out.append(digits);
    if (d.left)
        out.append(padding, ' ');
}

void appendText(std::string& out, const Value& value, const Directive& d)
{
    // `owned` keeps a converted string alive while `text` views it. %@ of a number uses
    // description(), whereas %s and %S use stringValue().
    std::string owned;
    std::string_view text;
    if (const std::string* s = value.asString())
        text = *s;
    else if (value.isNull())
        text = "(null)";
    else if (d.conversion != '@' && value.isNumber())
        text = owned = value.stringValue();
    else
        text = owned = value.description();
    // Precision truncates by code points, not bytes.
    if (d.precision >= 0)
        text = prefixOfCodePoints(text, static_cast<std::size_t>(d.precision));
    appendPadded(out, text, d);
}

void appendCharacter(std::string& out, const Value& value, const Directive& d)
{
    std::string character;
    if (const std::string* s = value.asString()) {
        character = std::string(prefixOfCodePoints(*s, 1));
    } else {
        std::int64_t c = value.integerValue();
        // A code point of 0 writes nothing but the padding; anything outside 0...0x10FFFF becomes
        // U+FFFD.
        if (c != 0)
            os::text::appendUTF8(character, c < 0 || c > 0x10FFFF ? 0xFFFD : static_cast<std::uint32_t>(c));
    }
    appendPadded(out, character, d);
}

void appendInteger(std::string& out, const Value& value, Directive d)
{
    const std::int64_t v = value.integerValue();
    bool negative = false;
    std::uint64_t magnitude = 0;
    int base = 10;
    const char* prefix = "";

    switch (d.conversion) {
    case 'd':
    case 'i': {
        // hh and h wrap to the narrower signed type: %hhd of 300 gives 44.
        std::int64_t n = d.bits == 8 ? static_cast<std::int8_t>(v) : d.bits == 16 ? static_cast<std::int16_t>(v) : v;
        negative = n < 0;
        // Negating in unsigned arithmetic gives the right magnitude even for INT64_MIN.
        magnitude = negative ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
        break;
    }
    default: {
        if (d.bits == 8)
            magnitude = static_cast<std::uint8_t>(v);
        else if (d.bits == 16)
            magnitude = static_cast<std::uint16_t>(v);
        else if (d.bits == 0 && v < 0 && v >= std::numeric_limits<std::int32_t>::min())
            magnitude = static_cast<std::uint32_t>(v);
        else
            magnitude = static_cast<std::uint64_t>(v);
        base = d.conversion == 'o' ? 8 : d.conversion == 'u' ? 10 : 16;
        // '#' adds 0x or 0X only to a nonzero hex value.
        if (d.alternate && base == 16 && magnitude != 0)
            prefix = d.conversion == 'X' ? "0X" : "0x";
        break;
    }
    }

    // Room for up to 4096 precision zeros plus the at most 64 digits of a 64-bit value.
    char digits[kMaximumField + 32];
    char* end = digits;
    // A zero value with precision 0 prints no digits, except that '#' with %o still prints "0".
    if (!(magnitude == 0 && d.precision == 0)) {
        char raw[72];
        char* rawEnd = std::to_chars(raw, raw + sizeof raw, magnitude, base).ptr;
        std::size_t count = static_cast<std::size_t>(rawEnd - raw);
        std::size_t minimum = d.precision > 0 ? static_cast<std::size_t>(d.precision) : 0;
        // '#' with %o forces one leading zero: 8 becomes "10" and then "010". raw[0] is '0' only
        // for zero, which needs no extra zero.
        if (d.conversion == 'o' && d.alternate && raw[0] != '0')
            minimum = std::max(minimum, count + 1);
        for (std::size_t i = count; i < minimum; ++i)
            *end++ = '0';
        end = std::copy(raw, rawEnd, end);
        if (d.conversion == 'X')
            std::transform(digits, end, digits, [](char c) { return c >= 'a' && c <= 'f' ? static_cast<char>(c - 32) : c; });
    } else if (d.conversion == 'o' && d.alternate) {
        *end++ = '0';
    }

    // Only %d and %i get a plus or space sign, and '+' wins over space.
    std::string sign;
    if (negative)
        sign = "-";
    else if ((d.conversion == 'd' || d.conversion == 'i') && d.plus)
        sign = "+";
    else if ((d.conversion == 'd' || d.conversion == 'i') && d.space)
        sign = " ";
    sign += prefix;
    // An explicit precision turns the 0 flag off: "%08.3d" of 5 gives "     005".
    appendNumber(out, sign, std::string_view(digits, static_cast<std::size_t>(end - digits)), d, d.precision < 0);
}

void appendReal(std::string& out, const Value& value, const Directive& d)
{
    const double v = value.doubleValue();
    const bool upper = d.conversion == 'E' || d.conversion == 'F' || d.conversion == 'G' || d.conversion == 'A';
    // Using signbit makes -0.0 print as "-0.000000"; a NaN never gets '-', though it can still get
    // '+' or a space.
    std::string sign = std::signbit(v) && !std::isnan(v) ? "-" : d.plus ? "+" : d.space ? " " : "";

    if (!std::isfinite(v)) {
        // inf and nan are padded with spaces only, never zeros.
        appendNumber(out, sign, std::isnan(v) ? (upper ? "NAN" : "nan") : (upper ? "INF" : "inf"), d, false);
        return;
    }

    // Enough for the 309 integral digits of DBL_MAX and the largest precision.
    char digits[kMaximumField + 400];
    const double magnitude = std::fabs(v);
    std::to_chars_result result{};
    switch (d.conversion) {
    case 'f':
    case 'F':
        result = std::to_chars(digits, digits + sizeof digits, magnitude, std::chars_format::fixed,
                               d.precision < 0 ? 6 : d.precision);
        break;
    case 'e':
    case 'E':
        result = std::to_chars(digits, digits + sizeof digits, magnitude, std::chars_format::scientific,
                               d.precision < 0 ? 6 : d.precision);
        break;
    case 'g':
    case 'G':
        result = std::to_chars(digits, digits + sizeof digits, magnitude, std::chars_format::general,
                               d.precision < 0 ? 6 : d.precision);
        break;
    default: // 'a', 'A'
        // Without a precision, hex gives the shortest exact form. The "0x" prefix is appended to
        // the sign so that zero padding falls after it.
        result = d.precision < 0 ? std::to_chars(digits, digits + sizeof digits, magnitude, std::chars_format::hex)
                                 : std::to_chars(digits, digits + sizeof digits, magnitude, std::chars_format::hex,
                                                 d.precision);
        sign += upper ? "0X" : "0x";
        break;
    }
    // If to_chars reports an error, the number prints as "0".
    if (result.ec != std::errc()) {
        result.ptr = digits;
        *result.ptr++ = '0';
    }
    std::string text(digits, result.ptr);
    // '#': a decimal point even without decimals.
    if (d.alternate && d.precision == 0 && text.find('.') == std::string::npos) {
        // The point is placed before any exponent: %#.0e of 3 turns "3e+00" into "3.e+00".
        std::size_t exponent = text.find_first_of("ep");
        text.insert(exponent == std::string::npos ? text.size() : exponent, 1, '.');
    }
    // to_chars writes lowercase, so the upper conversions raise the whole text afterwards,
    // exponent letter and inf/nan included.
    if (upper)
        std::transform(text.begin(), text.end(), text.begin(), [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; });
    appendNumber(out, sign, text, d, true);
}

void appendPointer(std::string& out, const Value& value, const Directive& d)
{
    std::uint64_t address = 0;
    // An object prints its identity address; any other value prints its integer value taken as
    // unsigned. The "0x" prefix is always present, even for zero.
    if (const Value::Object* object = value.asObject())
        address = reinterpret_cast<std::uintptr_t>(object->identity());
    else
        address = static_cast<std::uint64_t>(value.integerValue());
    char digits[24];
    char* end = std::to_chars(digits, digits + sizeof digits, address, 16).ptr;
    appendNumber(out, "0x", std::string_view(digits, static_cast<std::size_t>(end - digits)), d, true);
}

} // namespace

std::string format(std::string_view pattern, std::span<const Value> args)
{
    std::string out;
    out.reserve(pattern.size() + args.size() * 8);
    Arguments arguments(args);

    std::size_t i = 0;
    while (i < pattern.size()) {
        std::size_t percent = pattern.find('%', i);
        if (percent == std::string_view::npos) {
            out.append(pattern.substr(i));
            break;
        }
        out.append(pattern.substr(i, percent - i));
        std::size_t j = percent + 1;
        // "%%" is checked before anything else, so it never takes an argument.
        if (j < pattern.size() && pattern[j] == '%') {
            out.push_back('%');
            i = j + 1;
            continue;
        }

        Directive d;
        // The position comes before the flags, as in "%1$-5d".
        long position = readPosition(pattern, j);
        for (; j < pattern.size(); ++j) {
            char c = pattern[j];
            if (c == '-')
                d.left = true;
            else if (c == '+')
                d.plus = true;
            else if (c == ' ')
                d.space = true;
            else if (c == '0')
                d.zero = true;
            else if (c == '#')
                d.alternate = true;
            else if (c != '\'')
                break;
        }
        if (j < pattern.size() && pattern[j] == '*') {
            ++j;
            long widthPosition = readPosition(pattern, j);
            // A '*' width takes its argument before the value does: "%*d" with 5 and 42 gives "
            // 42".
            std::int64_t w = (widthPosition >= 0 ? arguments.at(static_cast<std::size_t>(widthPosition))
                                                 : arguments.next()).integerValue();
            if (w < 0) {
                d.left = true;
                // A negative width means left alignment. Clamping before negating keeps -w from
                // overflowing when w is INT64_MIN.
                w = w < -kMaximumField ? kMaximumField : -w;
            }
            d.width = static_cast<int>(std::min<std::int64_t>(w, kMaximumField));
        } else {
            // No digits gives -1, which becomes width 0.
            d.width = std::min(std::max(readNumber(pattern, j), 0), kMaximumField);
        }
        if (j < pattern.size() && pattern[j] == '.') {
            ++j;
            if (j < pattern.size() && pattern[j] == '*') {
                ++j;
                long precisionPosition = readPosition(pattern, j);
                std::int64_t p = (precisionPosition >= 0 ? arguments.at(static_cast<std::size_t>(precisionPosition))
                                                         : arguments.next()).integerValue();
                // A negative '*' precision counts as no precision, whereas "." with no digits
                // gives precision 0.
                d.precision = p < 0 ? -1 : static_cast<int>(std::min<std::int64_t>(p, kMaximumField));
            } else {
                d.precision = std::min(std::max(readNumber(pattern, j), 0), kMaximumField);
            }
        }
        // Length modifiers.
        if (j < pattern.size()) {
            // Both l and ll mean 64 bits, and L is treated the same way; the real conversions
            // ignore `bits` altogether.
            switch (pattern[j]) {
            case 'h':
                ++j;
                d.bits = 16;
                if (j < pattern.size() && pattern[j] == 'h') {
                    ++j;
                    d.bits = 8;
                }
                break;
            case 'l':
                ++j;
                d.bits = 64;
                if (j < pattern.size() && pattern[j] == 'l')
                    ++j;
                break;
            case 'q':
            case 'z':
            case 't':
            case 'j':
            case 'L':
                ++j;
                d.bits = 64;
                break;
            default:
                break;
            }
        }

        // "abc%5" comes out as "abc%5".
        if (j >= pattern.size()) {
            // A directive cut off by the end of the pattern stays as written.
            out.append(pattern.substr(percent));
            break;
        }
        d.conversion = pattern[j];
        i = j + 1;

        // The argument is fetched only by conversions that print one, so an unknown conversion
        // consumes none, although a '*' width or precision will already have taken its own.
        auto argument = [&]() -> const Value& {
            return position >= 0 ? arguments.at(static_cast<std::size_t>(position)) : arguments.next();
        };
        switch (d.conversion) {
        case '@':
        case 's':
        case 'S':
            appendText(out, argument(), d);
            break;
        case 'c':
        case 'C':
            appendCharacter(out, argument(), d);
            break;
        case 'D':
        case 'U':
        case 'O':
            // %D, %U and %O are handled as their lowercase forms at 64 bits.
            d.conversion = static_cast<char>(d.conversion + ('a' - 'A'));
            d.bits = 64;
            appendInteger(out, argument(), d);
            break;
        case 'd':
        case 'i':
        case 'u':
        case 'x':
        case 'X':
        case 'o':
            appendInteger(out, argument(), d);
            break;
        case 'f':
        case 'F':
        case 'e':
        case 'E':
        case 'g':
        case 'G':
        case 'a':
        case 'A':
            appendReal(out, argument(), d);
            break;
        case 'p':
            appendPointer(out, argument(), d);
            break;
        default:
            // Unknown (and %n, which writes nowhere here): copied through.
            out.append(pattern.substr(percent, i - percent));
            break;
        }
    }
    return out;
}

} // namespace os
