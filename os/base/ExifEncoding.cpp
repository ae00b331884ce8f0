/*
 * Encodes image property groups into two metadata forms: a little-endian TIFF block, and an XMP
 * packet that carries a panorama projection type. entriesOf maps each known key of a group,
 * through a tag table, to an Entry of the matching TIFF type. encodeTIFF computes every
 * directory's offset with ifdSize before writing, patches IFD0's sub-directory pointers with
 * setPointer, and then has writeIFD emit the directories back to back. encodeXMP either splices a
 * new description into an existing packet, after removing any old projection property, or builds a
 * fresh packet.
 */
#include "os/base/ExifEncoding.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string_view>

#include "os/base/ImageMetadata.h"
#include "os/base/TextCodec.h"

namespace os::image::exif {
namespace {

using Output = std::vector<std::uint8_t>;

// Selects the encoding branch in entriesOf's switch.
enum class Kind { Text, UserComment, Short, Long, Rational, Degrees, Altitude, TimeStamp };

struct TagInfo {
    const char* key;
    std::uint16_t tag;
    Kind kind;
};

// TIFF field types.
constexpr std::uint16_t kByte = 1, kASCII = 2, kShortType = 3, kLong = 4, kRationalType = 5, kUndefined = 7;

// Maps a dictionary key to the tag it is written under; table order does not matter, since
// entriesOf sorts by tag.
constexpr TagInfo kTIFFTags[] = {
    {kTIFFImageDescription, 0x010e, Kind::Text}, {kTIFFMake, 0x010f, Kind::Text},
    {kTIFFModel, 0x0110, Kind::Text},           {kTIFFOrientation, 0x0112, Kind::Short},
    {kTIFFSoftware, 0x0131, Kind::Text},        {kTIFFDateTime, 0x0132, Kind::Text},
    {kTIFFArtist, 0x013b, Kind::Text},          {kTIFFCopyright, 0x8298, Kind::Text},
};
constexpr TagInfo kExifTags[] = {
    {kExifDateTimeOriginal, 0x9003, Kind::Text},
    {kExifDateTimeDigitized, 0x9004, Kind::Text},
    {kExifUserComment, 0x9286, Kind::UserComment},
    {kExifPixelXDimension, 0xa002, Kind::Long},
    {kExifPixelYDimension, 0xa003, Kind::Long},
};
constexpr TagInfo kGPSTags[] = {
    {kGPSLatitudeRef, 0x0001, Kind::Text},   {kGPSLatitude, 0x0002, Kind::Degrees},
    {kGPSLongitudeRef, 0x0003, Kind::Text},  {kGPSLongitude, 0x0004, Kind::Degrees},
    {kGPSAltitude, 0x0006, Kind::Altitude},  {kGPSTimeStamp, 0x0007, Kind::TimeStamp},
    {kGPSDOP, 0x000b, Kind::Rational},
};
constexpr std::uint16_t kExifVersion = 0x9000;
constexpr std::uint16_t kExifIFDPointer = 0x8769, kGPSIFDPointer = 0x8825;
constexpr std::uint16_t kGPSVersionID = 0x0000, kGPSAltitudeRef = 0x0005, kGPSDateStamp = 0x001d;

// A directory entry before layout: a value of at most 4 bytes sits in the entry itself, and a
// longer one is written after the directory.
struct Entry {
    std::uint16_t tag;
    std::uint16_t type;
    std::uint32_t count;
    Output value; // little-endian, `count` items of `type`
};

// Little-endian, to match the "II" header; put16 keeps only the low 16 bits of v.
void put16(Output& out, std::uint32_t v) { out.insert(out.end(), {std::uint8_t(v), std::uint8_t(v >> 8)}); }
void put32(Output& out, std::uint32_t v)
{
    out.insert(out.end(), {std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16), std::uint8_t(v >> 24)});
}

// The count includes the terminating NUL, so "Abc" has count 4.
Entry text(std::uint16_t tag, std::string_view s)
{
    Output v(s.begin(), s.end());
    v.push_back(0);
    return {tag, kASCII, std::uint32_t(v.size()), std::move(v)};
}

// A non-negative real as an unsigned rational with up to four decimals.
void putRational(Output& out, double value, std::uint32_t denominator = 10000)
{
    // Negative, NaN and infinite inputs are written as 0.
    value = std::isfinite(value) ? std::max(0.0, value) : 0.0;
    const double limit = double(std::numeric_limits<std::uint32_t>::max());
    // Shrinks the denominator until the numerator fits in 32 bits: 500000 × 10000 exceeds the
    // limit, so the denominator drops to 1000 and the numerator becomes 500000000; below
    // denominator 1 the numerator is clamped.
    while (denominator > 1 && value * denominator > limit)
        denominator /= 10;
    put32(out, std::uint32_t(std::min(std::round(value * denominator), limit)));
    put32(out, denominator);
}

Entry rationals(std::uint16_t tag, std::initializer_list<double> values)
{
    Output v;
    for (double value : values)
        putRational(v, value);
    // Each rational takes 8 bytes, so these values are always stored out of line.
    return {tag, kRationalType, std::uint32_t(values.size()), std::move(v)};
}

// A value that is exactly a single-precision number was given as one (the
// container stores GPS values so): it stands for the shortest decimal that
// single precision reads back as the same number, so 151.2f is written as
// 151.2 and not as 151.199996948.
double intendedValue(double value)
{
    const auto single = static_cast<float>(value);
    // Only values that are exactly a float are reconsidered; a double such as 151.2 is returned
    // unchanged.
    if (!std::isfinite(value) || static_cast<double>(single) != value)
        return value;
    // For 151.2f, "%.6g" already gives "151.2", which reads back as the same float, so 151.2 is
    // returned; a float no digit count reproduces keeps its exact value.
    for (int digits = 6; digits <= 9; ++digits) {
        char text[32];
        std::snprintf(text, sizeof text, "%.*g", digits, value);
        const double decimal = std::strtod(text, nullptr);
        if (static_cast<float>(decimal) == single)
            return decimal;
    }
    return value;
}

// Degrees as whole degrees, decimal minutes (to a millionth) and zero seconds.
Entry degrees(std::uint16_t tag, double value)
{
    // The sign is dropped, because the hemisphere comes from the separate Ref text entries, and
    // those are written only when the dictionary has them.
    value = std::fabs(intendedValue(value));
    if (!std::isfinite(value) || value > 360)
        value = 0;
    // 33.8688 gives 2032128000 micro-minutes, written as 33 degrees and 52128000/1000000 minutes.
    const auto microMinutes = static_cast<std::uint64_t>(std::llround(value * 60 * 1e6));
    Output v;
    put32(v, std::uint32_t(microMinutes / 60'000'000));
    put32(v, 1);
    put32(v, std::uint32_t(microMinutes % 60'000'000));
    put32(v, 1'000'000);
    put32(v, 0);
    put32(v, 1);
    return {tag, kRationalType, 3, std::move(v)};
}

// UTF-16 code units of UTF-8 text; a malformed sequence becomes U+FFFD.
std::u16string utf16FromUTF8(std::string_view s)
{
    std::u16string out;
    for (std::size_t i = 0; i < s.size();) {
        const auto lead = static_cast<unsigned char>(s[i]);
        // Continuation bytes and invalid leads get length 0 and are treated as malformed.
        const int length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xe ? 3 : (lead >> 3) == 0x1e ? 4 : 0;
        std::uint32_t code = length == 1 ? lead : length == 2 ? lead & 0x1f : length == 3 ? lead & 0x0f : lead & 0x07;
        // A sequence cut off by the end of the text is malformed.
        bool valid = length > 0 && i + std::size_t(length) <= s.size();
        for (int k = 1; valid && k < length; ++k) {
            const auto next = static_cast<unsigned char>(s[i + std::size_t(k)]);
            valid = (next & 0xc0) == 0x80;
            code = (code << 6) | (next & 0x3f);
        }
        constexpr std::uint32_t kMinimum[] = {0, 0, 0x80, 0x800, 0x10000};
        // Rejects overlong forms, values above U+10FFFF and surrogate code points; the
        // short-circuit on valid keeps length 0 from indexing the table.
        if (valid && (code < kMinimum[length] || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)))
            valid = false;
        if (!valid) {
            out.push_back(u'\uFFFD');
            // Only one byte is consumed, so the next byte is decoded afresh, and each bad byte
            // yields its own U+FFFD.
            ++i;
            continue;
        }
        i += std::size_t(length);
        // U+1F600 becomes 0xF600, which is written as the pair 0xD83D, 0xDE00.
        if (code >= 0x10000) {
            code -= 0x10000;
            out.push_back(char16_t(0xd800 + (code >> 10)));
            out.push_back(char16_t(0xdc00 + (code & 0x3ff)));
        } else {
            out.push_back(char16_t(code));
        }
    }
    return out;
}

bool isASCII(std::string_view s)
{
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The user comment's 8-byte character code, then the text: ASCII when it is,
// otherwise UTF-16 in the file's (little-endian) byte order.
Entry userComment(std::uint16_t tag, std::string_view s)
{
    Output v;
    if (isASCII(s)) {
        // ASCII text carries no terminator, so the count is 8 plus the text's length.
        const std::string_view code("ASCII\0\0\0", 8);
        v.assign(code.begin(), code.end());
        v.insert(v.end(), s.begin(), s.end());
    } else {
        const std::string_view code("UNICODE\0", 8);
        v.assign(code.begin(), code.end());
        for (char16_t unit : utf16FromUTF8(s))
            put16(v, unit);
    }
    return {tag, kUndefined, std::uint32_t(v.size()), std::move(v)};
}

// "HH:mm:ss" with an optional "yyyy:MM:dd " before it.
bool appendTimeStamp(std::vector<Entry>& entries, std::uint16_t tag, std::string_view s)
{
    int year = 0, month = 0, day = 0, hour = 0, minute = 0;
    double second = 0;
    char tail = 0;
    const std::string copy(s);
    // The trailing %c fills only when something follows the seconds, which raises the match count
    // and rejects the string; six matches means a date and a time.
    if (std::sscanf(copy.c_str(), "%4d:%2d:%2d %2d:%2d:%lf%c", &year, &month, &day, &hour, &minute, &second, &tail) == 6) {
        char date[16];
        std::snprintf(date, sizeof date, "%04d:%02d:%02d", year, month, day);
        entries.push_back(text(kGPSDateStamp, date));
    } else if (std::sscanf(copy.c_str(), "%2d:%2d:%lf%c", &hour, &minute, &second, &tail) != 3) {
        return false;
    }
    // Seconds may run up to, but not including, 61, which leaves room for a leap second.
    if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second >= 61)
        return false;
    // "12:30:05.5" is written as 120000/10000, 300000/10000 and 55000/10000.
    entries.push_back(rationals(tag, {double(hour), double(minute), second}));
    return true;
}

std::optional<double> number(const Value& value)
{
    // Only numeric values count; a string of digits is not converted.
    if (!value.isNumber())
        return std::nullopt;
    return value.doubleValue();
}

// The entries of one group that this writer knows, sorted by tag.
std::vector<Entry> entriesOf(const Value& group, std::span<const TagInfo> table)
{
    std::vector<Entry> entries;
    const Value::Dictionary* dictionary = group.asDictionary();
    // A group that is missing or is not a dictionary yields no entries.
    if (dictionary == nullptr)
        return entries;
    for (const TagInfo& info : table) {
        const Value* value = dictionary->find(info.key);
        if (value == nullptr)
            continue;
        const std::string* string = value->asString();
        const std::optional<double> real = number(*value);
        // A value of the wrong kind for its tag, such as a number under a Text key, is skipped; a
        // time stamp that fails to parse adds no time entry.
        switch (info.kind) {
        case Kind::Text:
            if (string)
                entries.push_back(text(info.tag, *string));
            break;
        case Kind::UserComment:
            if (string)
                entries.push_back(userComment(info.tag, *string));
            break;
        case Kind::Short:
            // Out-of-range values are dropped, and a fractional part is truncated by the
            // conversion.
            if (real && *real >= 0 && *real <= 0xffff) {
                Output v;
                put16(v, std::uint32_t(*real));
                entries.push_back({info.tag, kShortType, 1, std::move(v)});
            }
            break;
        case Kind::Long:
            if (real && *real >= 0 && *real <= 0xffffffff) {
                Output v;
                put32(v, std::uint32_t(*real));
                entries.push_back({info.tag, kLong, 1, std::move(v)});
            }
            break;
        case Kind::Rational:
            if (real)
                entries.push_back(rationals(info.tag, {intendedValue(*real)}));
            break;
        case Kind::Degrees:
            if (real)
                entries.push_back(degrees(info.tag, *real));
            break;
        case Kind::Altitude:
            // A rational is unsigned: below sea level is told by the reference.
            if (real) {
                // The reference byte 1 marks a value below sea level; a positive altitude writes
                // no reference entry.
                if (*real < 0)
                    entries.push_back({kGPSAltitudeRef, kByte, 1, Output{1}});
                entries.push_back(rationals(info.tag, {std::fabs(intendedValue(*real))}));
            }
            break;
        case Kind::TimeStamp:
            if (string)
                appendTimeStamp(entries, info.tag, *string);
            break;
        }
    }
    // TIFF requires a directory's tags in ascending order, and the date stamp and altitude
    // reference are appended out of table order.
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.tag < b.tag; });
    return entries;
}

std::size_t ifdSize(const std::vector<Entry>& entries)
{
    // Two bytes for the count, 12 per entry and 4 for the next-directory offset, plus each long
    // value rounded up to even; two entries with one 20-byte text come to 50 bytes.
    std::size_t size = 2 + 12 * entries.size() + 4;
    for (const Entry& e : entries)
        if (e.value.size() > 4)
            size += (e.value.size() + 1) & ~std::size_t(1); // word-aligned
    return size;
}

// One IFD at `offset` (from the TIFF header), its long values right after it.
void writeIFD(Output& out, const std::vector<Entry>& entries, std::uint32_t offset)
{
    put16(out, std::uint32_t(entries.size()));
    // The first long value starts right after this directory; this layout must match ifdSize, or
    // the offsets computed earlier for later directories would be wrong.
    std::uint32_t data = offset + std::uint32_t(2 + 12 * entries.size() + 4);
    Output values;
    for (const Entry& e : entries) {
        put16(out, e.tag);
        put16(out, e.type);
        put32(out, e.count);
        if (e.value.size() <= 4) {
            // A short value sits left-justified in the 4-byte field and is padded with zeros.
            Output inline_ = e.value;
            inline_.resize(4, 0);
            out.insert(out.end(), inline_.begin(), inline_.end());
        } else {
            put32(out, data);
            values.insert(values.end(), e.value.begin(), e.value.end());
            if (e.value.size() % 2 != 0)
                values.push_back(0);
            data += std::uint32_t((e.value.size() + 1) & ~std::size_t(1));
        }
    }
    put32(out, 0); // no next IFD
    out.insert(out.end(), values.begin(), values.end());
}

Entry pointer(std::uint16_t tag)
{
    // Four zero bytes, so that ifdSize counts the pointer inline; encodeTIFF patches in the offset
    // later.
    return {tag, kLong, 1, Output(4, 0)};
}

// Does nothing when the tag is absent, as when there is no GPS group.
void setPointer(std::vector<Entry>& entries, std::uint16_t tag, std::uint32_t offset)
{
    for (Entry& e : entries)
        if (e.tag == tag) {
            e.value.clear();
            put32(e.value, offset);
        }
}

// Text as an XML attribute value: markup escaped, and what XML cannot hold
// (control characters, malformed UTF-8) left out or replaced by U+FFFD, so
// that one bad value cannot spoil the user's whole packet.
std::string escapedXML(std::string_view s)
{
    // Decoding first means malformed UTF-8 has already become U+FFFD by this point.
    const std::u16string units = utf16FromUTF8(s);
    std::string out;
    for (std::size_t i = 0; i < units.size(); ++i) {
        std::uint32_t code = units[i];
        // utf16FromUTF8 emits a high surrogate only as the first half of a pair, so the following
        // unit is its low half.
        if (code >= 0xd800 && code <= 0xdbff && i + 1 < units.size()) // a pair, as the decoder made it
            code = 0x10000 + ((code - 0xd800) << 10) + (units[++i] - 0xdc00);
        switch (code) {
        case '&': out += "&amp;"; continue;
        case '<': out += "&lt;"; continue;
        case '>': out += "&gt;"; continue;
        case '"': out += "&quot;"; continue;
        case '\'': out += "&apos;"; continue;
        default: break;
        }
        // Drops control characters other than tab, LF and CR, and drops U+FFFE and U+FFFF.
        if ((code < 0x20 && code != '\t' && code != '\n' && code != '\r') || code == 0xfffe || code == 0xffff)
            continue;
        os::text::appendUTF8(out, code);
    }
    return out;
}

constexpr std::string_view kGPanoNamespace = "http://ns.google.com/photos/1.0/panorama/";
constexpr std::string_view kGPanoProjectionType = "GPano:ProjectionType";

// `packet` without `property`, written either as an attribute
// (name="value") or as an element (<name>value</name>, or <name/>).
std::string withoutProperty(std::string_view packet, std::string_view property)
{
    std::string out(packet);
    // After an erase the search resumes at the same position, because the following text has
    // shifted left onto it.
    for (std::size_t at = out.find(property); at != std::string::npos; at = out.find(property, at)) {
        const std::size_t after = at + property.size();
        // Matches only where the name ends, so a longer name such as "GPano:ProjectionTypeX" is
        // skipped.
        const bool nameEnds = after < out.size() && (out[after] == '>' || out[after] == '/' || out[after] == '=' ||
                                                     std::isspace(static_cast<unsigned char>(out[after])));
        if (!nameEnds) { // a longer name
            at = after;
            continue;
        }
        if (at > 0 && out[at - 1] == '<') {
            const std::string close = "</" + std::string(property) + ">";
            const std::size_t selfClose = out.find("/>", after);
            const std::size_t tagEnd = out.find('>', after);
            std::size_t end = std::string::npos;
            // Self-closing only when the first "/>" is also the first ">" after the name;
            // otherwise the matching closing tag ends the element.
            if (tagEnd != std::string::npos && selfClose != std::string::npos && selfClose + 1 == tagEnd)
                end = tagEnd + 1;
            else if (const std::size_t found = out.find(close, after); found != std::string::npos)
                end = found + close.size();
            // An element with no end stops the scan and leaves the rest of the packet as it is.
            if (end == std::string::npos)
                break;
            out.erase(at - 1, end - (at - 1));
            at -= 1;
            continue;
        }
        std::size_t p = after;
        while (p < out.size() && std::isspace(static_cast<unsigned char>(out[p])))
            ++p;
        // The attribute form needs whitespace before the name and "=" after it, with optional
        // spaces around the "=".
        const bool attribute = at > 0 && std::isspace(static_cast<unsigned char>(out[at - 1])) && p < out.size() &&
                               out[p] == '=';
        if (!attribute) {
            at = after;
            continue;
        }
        ++p;
        while (p < out.size() && std::isspace(static_cast<unsigned char>(out[p])))
            ++p;
        // Only a quoted value is recognised; it ends at the next occurrence of the same quote
        // character.
        const std::size_t valueEnd = p < out.size() && (out[p] == '"' || out[p] == '\'') ? out.find(out[p], p + 1)
                                                                                         : std::string::npos;
        if (valueEnd == std::string::npos)
            break;
        out.erase(at - 1, valueEnd + 1 - (at - 1)); // with the space before it
        at -= 1;
    }
    return out;
}

} // namespace

std::optional<std::vector<std::uint8_t>> encodeTIFF(const Value::Dictionary& properties)
{
    std::vector<Entry> ifd0 = entriesOf(properties[kTIFFDictionaryKey], kTIFFTags);
    std::vector<Entry> exif = entriesOf(properties[kExifDictionaryKey], kExifTags);
    // The version entry goes at the front because its tag sorts below every other Exif tag, so the
    // order stays sorted; the GPS version below is handled the same way.
    if (!exif.empty())
        exif.insert(exif.begin(), {kExifVersion, kUndefined, 4, Output{'0', '2', '3', '2'}});
    std::vector<Entry> gps = entriesOf(properties[kGPSDictionaryKey], kGPSTags);
    if (!gps.empty())
        gps.insert(gps.begin(), {kGPSVersionID, kByte, 4, Output{2, 3, 0, 0}});
    // If no group has a known key, no TIFF block is produced at all.
    if (ifd0.empty() && exif.empty() && gps.empty())
        return std::nullopt;
    if (!exif.empty())
        ifd0.push_back(pointer(kExifIFDPointer));
    if (!gps.empty())
        ifd0.push_back(pointer(kGPSIFDPointer));
    // The pointer entries were appended after entriesOf sorted IFD0, so it is sorted again.
    std::sort(ifd0.begin(), ifd0.end(), [](const Entry& a, const Entry& b) { return a.tag < b.tag; });

    // The directory follows the 8-byte header, which holds the byte order, 42 and this offset.
    const std::uint32_t ifd0At = 8;
    const auto exifAt = std::uint32_t(ifd0At + ifdSize(ifd0));
    // An IFD0 of three inline entries takes 42 bytes, so the Exif directory starts at 50.
    const auto gpsAt = std::uint32_t(exifAt + (exif.empty() ? 0 : ifdSize(exif)));
    setPointer(ifd0, kExifIFDPointer, exifAt);
    setPointer(ifd0, kGPSIFDPointer, gpsAt);

    Output out{'I', 'I', 42, 0};
    put32(out, ifd0At);
    // Directories are written in the order their offsets were computed, so each one lands where
    // its pointer says.
    writeIFD(out, ifd0, ifd0At);
    if (!exif.empty())
        writeIFD(out, exif, exifAt);
    if (!gps.empty())
        writeIFD(out, gps, gpsAt);
    return out;
}

std::optional<std::string> encodeXMP(const Value::Dictionary& properties, std::optional<std::string_view> existing)
{
    const Value::Dictionary* exif = properties[kExifDictionaryKey].asDictionary();
    const Value* projection = exif ? exif->find(kExifProjectionType) : nullptr;
    // Without a string projection type there is no packet, even when an existing packet was given.
    if (projection == nullptr || !projection->isString())
        return std::nullopt;
    const std::string description = "<rdf:Description rdf:about='' xmlns:GPano='" + std::string(kGPanoNamespace) +
                                    "' " + std::string(kGPanoProjectionType) + "='" +
                                    escapedXML(*projection->asString()) + "'/>";
    // An existing packet without "</rdf:RDF>" is not kept; a fresh packet is returned instead.
    if (existing) {
        std::string packet = withoutProperty(*existing, kGPanoProjectionType);
        const std::size_t end = packet.rfind("</rdf:RDF>");
        if (end != std::string::npos)
            return packet.insert(end, description);
    }
    return "<?xpacket begin='\xEF\xBB\xBF' id='W5M0MpCehiHzreSzNTczkc9d'?>"
           "<x:xmpmeta xmlns:x='adobe:ns:meta/'>"
           "<rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'>" +
           description + "</rdf:RDF></x:xmpmeta><?xpacket end='w'?>";
}

} // namespace os::image::exif
