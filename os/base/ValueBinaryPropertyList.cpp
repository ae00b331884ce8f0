// The binary property-list format ("bplist00"): a header, the objects, a table
// of their offsets and a 32-byte trailer. Reading treats every count, offset
// and reference as hostile: each is bounds-checked, reference cycles and deep
// nesting fail, and the expansion of shared objects is bounded.

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <unordered_map>

#include "os/base/ValueInternal.h"
#include "os/base/TextCodec.h"

namespace os::detail {

namespace {

// The eight-byte header every file must start with; since nothing else precedes the objects, the
// first object can sit no lower than offset 8.
constexpr std::string_view kMagic = "bplist00";
// The trailer's layout, as readTrailer and write use it: six unused bytes, the offset size at byte
// 6, the reference size at byte 7, then three eight-byte big-endian fields (object count, top
// object index, offset table position).
constexpr std::size_t kTrailerSize = 32;

// A marker's high nibble names the object kind and its low nibble carries a size or count; kNull,
// kFalse, kTrue and kDate are matched as whole bytes.
enum Marker : std::uint8_t {
    kNull = 0x00,
    kFalse = 0x08,
    kTrue = 0x09,
    kInteger = 0x10,
    kReal = 0x20,
    kDate = 0x33,
    kData = 0x40,
    kASCIIString = 0x50,
    kUnicodeString = 0x60,
    kUID = 0x80,
    kArray = 0xA0,
    kSet = 0xC0,
    kDictionary = 0xD0,
};

// MARK: - Reading

class BinaryReader {
public:
    // Only a view is kept, so the caller's bytes must outlive the reader.
    explicit BinaryReader(std::string_view bytes) : bytes_(bytes) {}

    // The trailer must be read first: every later bounds check relies on tableOffset_,
    // objectCount_ and the two sizes it sets.
    Result<Value> read()
    {
        if (!readTrailer())
            return error();
        // Shared objects expand on reading (values have no identity); the
        // budget keeps a small file from asking for unbounded memory.
        budget_ = std::max<std::uint64_t>(std::uint64_t(64) << 20, std::uint64_t(64) * bytes_.size());
        // One flag per object index, so enter can index it with any index that objectOffset has
        // already accepted.
        onPath_.assign(objectCount_, false);
        Value root;
        // The root starts at depth 0; each nested collection adds one.
        if (!readObject(topObject_, 0, root))
            return error();
        return root;
    }

private:
    // Reports whatever message the most recent fail stored.
    Error error() const
    {
        return serializationError(kPropertyListReadCorruptError,
                                  "The binary property list is not valid: " + message_ + ".");
    }

    // Returns false so that a check can end with return fail(...).
    bool fail(std::string message)
    {
        message_ = std::move(message);
        return false;
    }

    // No bounds check of its own; every caller has first proven the offset lies inside the file.
    std::uint8_t byte(std::uint64_t offset) const { return static_cast<std::uint8_t>(bytes_[offset]); }

    // A big-endian unsigned integer of `size` (1...8) bytes; the caller has
    // checked the range.
    std::uint64_t readUnsigned(std::uint64_t offset, std::size_t size) const
    {
        // Most significant byte first: bytes 01 02 with size 2 give 0x0102 = 258.
        std::uint64_t value = 0;
        for (std::size_t i = 0; i < size; ++i)
            value = (value << 8) | byte(offset + i);
        return value;
    }

    // Whether `count` items of `size` bytes fit between `start` and the offset table.
    bool fits(std::uint64_t start, std::uint64_t count, std::uint64_t size) const
    {
        // Division rather than count * size keeps a huge count from overflowing; with start 100,
        // tableOffset_ 110 and size 2, at most 5 items fit.
        return start <= tableOffset_ && count <= (tableOffset_ - start) / size;
    }

    bool readTrailer()
    {
        // The smallest acceptable file is 41 bytes: header, one object byte and the trailer.
        if (bytes_.size() < kMagic.size() + 1 + kTrailerSize || bytes_.substr(0, kMagic.size()) != kMagic)
            return fail("it is too short or lacks the bplist00 header");
        // Where the 32-byte trailer begins, counted from the end.
        std::uint64_t trailer = bytes_.size() - kTrailerSize;
        offsetSize_ = byte(trailer + 6);
        referenceSize_ = byte(trailer + 7);
        objectCount_ = readUnsigned(trailer + 8, 8);
        topObject_ = readUnsigned(trailer + 16, 8);
        tableOffset_ = readUnsigned(trailer + 24, 8);
        if (offsetSize_ < 1 || offsetSize_ > 8 || referenceSize_ < 1 || referenceSize_ > 8)
            return fail("its trailer gives invalid integer sizes");
        if (objectCount_ == 0 || topObject_ >= objectCount_)
            return fail("its trailer names no valid top object");
        // The table must start after the header and at least one object byte and end before the
        // trailer; dividing again avoids overflowing objectCount_ * offsetSize_.
        if (tableOffset_ < kMagic.size() + 1 || tableOffset_ > trailer ||
            objectCount_ > (trailer - tableOffset_) / offsetSize_)
            return fail("its offset table lies outside the file");
        // With one-byte references at most 256 objects (indices 0 to 255) can be named; eight-byte
        // references are never limited here.
        if (referenceSize_ < 8 && objectCount_ > (std::uint64_t(1) << (8 * referenceSize_)))
            return fail("it has more objects than its references can name");
        return true;
    }

    // Turns an object index into the position of its marker byte, rejecting indices past
    // objectCount_ and offsets in the header or at or after the offset table.
    bool objectOffset(std::uint64_t index, std::uint64_t& offset)
    {
        if (index >= objectCount_)
            return fail("an object reference is out of range");
        // The table entry itself is in the file, because readTrailer checked that the whole table
        // fits before the trailer.
        offset = readUnsigned(tableOffset_ + index * offsetSize_, offsetSize_);
        if (offset < kMagic.size() || offset >= tableOffset_)
            return fail("an object offset lies outside the object area");
        return true;
    }

    // The count of a data, string or collection object and where its content
    // starts: in the marker's low nibble, or in an integer object after it.
    bool readCount(std::uint64_t offset, std::uint64_t& count, std::uint64_t& start)
    {
        // A low nibble of 15 means the count is too big for the nibble and follows as an integer
        // object.
        std::uint8_t info = byte(offset) & 0x0F;
        if (info != 0x0F) {
            count = info;
            start = offset + 1;
            return true;
        }
        // For example 0x5F 0x11 0x01 0x2C gives a count of 300 (two bytes, from size nibble 1)
        // with content starting at offset + 4.
        if (offset + 2 > tableOffset_ || (byte(offset + 1) & 0xF0) != kInteger)
            return fail("an object's length is missing");
        // Nibbles 0 to 3 give 1, 2, 4 or 8 bytes; any larger nibble gives more than 8 and is
        // rejected.
        std::size_t size = std::size_t(1) << (byte(offset + 1) & 0x0F);
        if (size > 8 || !fits(offset + 2, 1, size))
            return fail("an object's length is malformed");
        count = readUnsigned(offset + 2, size);
        start = offset + 2 + size;
        return true;
    }

    // Draws down the expansion budget; since each visit to an object is charged, an object
    // referenced many times costs its full size each time.
    bool spend(std::uint64_t amount)
    {
        if (amount > budget_)
            return fail("it expands to more data than allowed");
        budget_ -= amount;
        return true;
    }

    // `size` is 1, 2, 4, 8 or 16, from marker nibbles 0 to 4.
    bool readInteger(std::uint64_t offset, std::size_t size, Value& out)
    {
        if (!fits(offset + 1, 1, size))
            return fail("an integer runs past the object area");
        if (size <= 8) {
            // Up to four bytes unsigned; eight bytes two's complement.
            out = Value(static_cast<std::int64_t>(readUnsigned(offset + 1, size)));
        } else {
            // 128 bits: what fits in 64 bits, signed or unsigned, stays exact;
            // beyond that the value is approximated by a real.
            auto high = static_cast<std::int64_t>(readUnsigned(offset + 1, 8));
            // For a 16-byte integer the first eight bytes are the high half, the last eight the
            // low half.
            std::uint64_t low = readUnsigned(offset + 9, 8);
            // A zero high half goes through Value's unsigned constructor, so a low half above
            // INT64_MAX becomes a real.
            if (high == 0)
                out = Value(low);
            else if (high == -1 && (low >> 63) != 0)
                out = Value(static_cast<std::int64_t>(low));
            else
                out = Value(static_cast<double>(high) * 18446744073709551616.0 + static_cast<double>(low));
        }
        return true;
    }

    // Every call, including repeat visits to a shared object, pays sizeof(Value) before anything
    // else is read.
    bool readObject(std::uint64_t index, std::size_t depth, Value& out)
    {
        std::uint64_t offset = 0;
        if (!objectOffset(index, offset) || !spend(sizeof(Value)))
            return false;
        std::uint8_t marker = byte(offset);
        std::uint8_t info = marker & 0x0F;
        switch (marker & 0xF0) {
        // Only 0x00, 0x08 and 0x09 are meaningful in the zero nibble.
        case 0x00:
            if (marker == kNull)
                out = Value();
            else if (marker == kFalse || marker == kTrue)
                out = Value(marker == kTrue);
            else
                return fail("an object has an unknown marker");
            return true;
        case kInteger:
            if (info > 4)
                return fail("an integer has an invalid size");
            return readInteger(offset, std::size_t(1) << info, out);
        // Nibble 2 is a four-byte float widened to double, nibble 3 an eight-byte double; a valid
        // size that runs past the object area also ends in this error.
        case kReal:
            if (info == 2 && fits(offset + 1, 1, 4)) {
                auto bits = static_cast<std::uint32_t>(readUnsigned(offset + 1, 4));
                out = Value(static_cast<double>(std::bit_cast<float>(bits)));
                return true;
            }
            if (info == 3 && fits(offset + 1, 1, 8)) {
                out = Value(std::bit_cast<double>(readUnsigned(offset + 1, 8)));
                return true;
            }
            return fail("a real has an invalid size");
        // Only the exact byte 0x33 is a date: an eight-byte double of seconds since the reference
        // date.
        case kDate & 0xF0:
            if (marker != kDate || !fits(offset + 1, 1, 8))
                return fail("a date is malformed");
            out = Value(Date::fromTimeIntervalSinceReferenceDate(std::bit_cast<double>(readUnsigned(offset + 1, 8))));
            return true;
        // The bytes are copied out and charged to the budget; the reader's view is not kept.
        case kData: {
            std::uint64_t count = 0, start = 0;
            if (!readCount(offset, count, start))
                return false;
            if (!fits(start, count, 1) || !spend(count))
                return fail("a data object runs past the object area");
            const auto* begin = reinterpret_cast<const std::uint8_t*>(bytes_.data() + start);
            out = Value(Value::Data(begin, begin + count));
            return true;
        }
        case kASCIIString:
        case kUnicodeString: {
            std::string text;
            if (!readString(offset, text))
                return false;
            out = Value(std::move(text));
            return true;
        }
        // A UID is info + 1 bytes (1 to 8) and is read through Value's unsigned constructor, so it
        // becomes an integer, or a real above INT64_MAX.
        case kUID: {
            std::size_t size = std::size_t(info) + 1;
            if (size > 8 || !fits(offset + 1, 1, size))
                return fail("a UID is malformed");
            out = Value(readUnsigned(offset + 1, size));
            return true;
        }
        // A set reads as an array in stored order; nothing is deduplicated.
        case kArray:
        case kSet:
            return readArray(index, offset, depth, out);
        case kDictionary:
            return readDictionary(index, offset, depth, out);
        // High nibbles 0x70, 0x90, 0xB0, 0xE0 and 0xF0 end up here.
        default:
            return fail("an object has an unknown marker");
        }
    }

    // The count is characters for an ASCII string and UTF-16 code units for a Unicode one.
    bool readString(std::uint64_t offset, std::string& text)
    {
        std::uint64_t count = 0, start = 0;
        if (!readCount(offset, count, start))
            return false;
        if ((byte(offset) & 0xF0) == kASCIIString) {
            if (!fits(start, count, 1) || !spend(count))
                return fail("a string runs past the object area");
            // Only a lower bound: each byte at or above 0x80 takes two UTF-8 bytes.
            text.reserve(count);
            // Bytes past ASCII are taken as Latin-1, so the text is always UTF-8.
            for (std::uint64_t i = 0; i < count; ++i)
                os::text::appendUTF8(text, byte(start + i));
            return true;
        }
        // fits has bounded count by half the area size, so count * 2 cannot overflow.
        if (!fits(start, count, 2) || !spend(count * 2))
            return fail("a string runs past the object area");
        text.reserve(count * 2);
        // A surrogate pair combines into one code point: D83D DE00 gives 0x10000 + (0x3D << 10) +
        // 0x200 = 0x1F600.
        for (std::uint64_t i = 0; i < count; ++i) {
            auto unit = static_cast<std::uint32_t>(readUnsigned(start + 2 * i, 2));
            // A high surrogate pairs only when another unit follows inside the string.
            if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < count) {
                auto next = static_cast<std::uint32_t>(readUnsigned(start + 2 * (i + 1), 2));
                if (next >= 0xDC00 && next <= 0xDFFF) {
                    os::text::appendUTF8(text, 0x10000 + ((unit - 0xD800) << 10) + (next - 0xDC00));
                    ++i;
                    continue;
                }
            }
            // A lone surrogate has no UTF-8 form.
            os::text::appendUTF8(text, unit >= 0xD800 && unit <= 0xDFFF ? 0xFFFD : unit);
        }
        return true;
    }

    // Marks `index` as being read for the duration of a collection, so that a
    // reference back to it is caught as a cycle.
    bool enter(std::uint64_t index, std::size_t depth)
    {
        // Depth is checked before the cycle test, so a deep but acyclic chain also fails here.
        if (depth >= kMaximumValueDepth)
            return fail("its collections are nested too deeply");
        // A collection already on the current path means a reference loop that would otherwise
        // recurse forever.
        if (onPath_[index])
            return fail("a collection contains itself");
        onPath_[index] = true;
        return true;
    }

    // The `position`th object reference of a collection whose references start at `start`.
    std::uint64_t reference(std::uint64_t start, std::uint64_t position) const
    {
        // Nothing is checked here; readObject or objectOffset validates the index the reference
        // yields.
        return readUnsigned(start + position * referenceSize_, referenceSize_);
    }

    // Count and bounds are checked before enter, so an early failure never leaves the index
    // marked; a failure inside the loop leaves it marked, but the whole read stops then anyway.
    bool readArray(std::uint64_t index, std::uint64_t offset, std::size_t depth, Value& out)
    {
        std::uint64_t count = 0, start = 0;
        if (!readCount(offset, count, start))
            return false;
        if (!fits(start, count, referenceSize_))
            return fail("an array runs past the object area");
        if (!enter(index, depth))
            return false;
        Value::Array items;
        // Bounded, since fits proved each reference occupies at least one byte of the object area.
        items.reserve(count);
        for (std::uint64_t i = 0; i < count; ++i) {
            Value item;
            if (!readObject(reference(start, i), depth + 1, item))
                return false;
            items.push_back(std::move(item));
        }
        // Clearing the mark lets the same array be referenced again from elsewhere; each such
        // visit rebuilds and recharges it.
        onPath_[index] = false;
        out = Value(std::move(items));
        return true;
    }

    // A dictionary stores `count` key references followed by `count` value references.
    bool readDictionary(std::uint64_t index, std::uint64_t offset, std::size_t depth, Value& out)
    {
        std::uint64_t count = 0, start = 0;
        if (!readCount(offset, count, start))
            return false;
        // The first test keeps count * 2 from overflowing before fits sees it.
        if (count > std::numeric_limits<std::uint64_t>::max() / 2 || !fits(start, count * 2, referenceSize_))
            return fail("a dictionary runs past the object area");
        if (!enter(index, depth))
            return false;
        Value::Dictionary entries;
        for (std::uint64_t i = 0; i < count; ++i) {
            std::uint64_t keyOffset = 0;
            // Keys are located directly rather than through readObject, so they are not charged
            // sizeof(Value) or cycle-tracked; readString still charges their bytes.
            if (!objectOffset(reference(start, i), keyOffset))
                return false;
            std::uint8_t keyType = byte(keyOffset) & 0xF0;
            if (keyType != kASCIIString && keyType != kUnicodeString)
                return fail("a dictionary key is not a string");
            std::string key;
            Value item;
            // The value for the i-th key is the reference at position count + i.
            if (!readString(keyOffset, key) || !readObject(reference(start, count + i), depth + 1, item))
                return false;
            // When a key repeats, the later value replaces the earlier one at the earlier
            // position.
            entries.set(std::move(key), std::move(item));
        }
        onPath_[index] = false;
        out = Value(std::move(entries));
        return true;
    }

    // The whole file; every offset below indexes into it.
    std::string_view bytes_;
    // Bytes per offset-table entry, 1 to 8 once the trailer passes.
    std::size_t offsetSize_ = 0;
    // Bytes per object reference inside arrays and dictionaries, 1 to 8.
    std::size_t referenceSize_ = 0;
    std::uint64_t objectCount_ = 0;
    std::uint64_t topObject_ = 0;
    std::uint64_t tableOffset_ = 0;
    // Remaining bytes the decoded tree may still claim.
    std::uint64_t budget_ = 0;
    // True for each collection currently being read on the path from the root.
    std::vector<bool> onPath_;
    // The reason given by the last fail, used by error.
    std::string message_;
};

// MARK: - Writing

std::size_t bytesFor(std::uint64_t value)
{
    // The smallest of 1, 2, 4 or 8 bytes that holds `value`; 300 needs 2.
    if (value <= 0xFF)
        return 1;
    if (value <= 0xFFFF)
        return 2;
    if (value <= 0xFFFFFFFF)
        return 4;
    return 8;
}

// Writes the low `size` bytes most significant first: 258 with size 2 gives 01 02.
void appendBigEndian(std::string& out, std::uint64_t value, std::size_t size)
{
    for (std::size_t i = size; i-- > 0;)
        out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

void appendInteger(std::string& out, std::int64_t value)
{
    // Non-negative values take the fewest bytes; negative ones are always
    // eight bytes, two's complement.
    std::size_t size = value < 0 ? 8 : bytesFor(static_cast<std::uint64_t>(value));
    // countr_zero maps sizes 1, 2, 4, 8 to nibbles 0 to 3, so 300 is written 0x11 0x01 0x2C and -1
    // as 0x13 followed by eight 0xFF bytes.
    out += static_cast<char>(kInteger | std::countr_zero(size));
    appendBigEndian(out, static_cast<std::uint64_t>(value), size);
}

// Mirrors readCount: a string of 20 characters gets 0x5F 0x10 0x14, one of 5 gets 0x55.
void appendMarker(std::string& out, std::uint8_t type, std::uint64_t count)
{
    if (count < 0x0F) {
        out += static_cast<char>(type | count);
        return;
    }
    out += static_cast<char>(type | 0x0F);
    std::size_t size = bytesFor(count);
    out += static_cast<char>(kInteger | std::countr_zero(size));
    appendBigEndian(out, count, size);
}

// Flattens the tree into objects_ (collections before their children, equal scalars once), then
// lays out objects, offset table and trailer in that order.
class BinaryWriter {
public:
    Result<Value::Data> write(const Value& root)
    {
        Error error;
        std::size_t top = 0;
        if (!add(root, KeyPath{}, top, error))
            return error;

        // Sized from the highest index; a single-object list has index 0 and takes one byte, which
        // readTrailer's object-count test still accepts.
        std::size_t referenceSize = bytesFor(objects_.size() - 1);
        // Starting with the header makes the first object's offset 8.
        std::string out(kMagic);
        std::vector<std::uint64_t> offsets;
        offsets.reserve(objects_.size());
        // Objects are emitted in index order, so entry i of the offset table belongs to object i.
        for (const Object& object : objects_) {
            offsets.push_back(out.size());
            if (object.scalar) {
                out += *object.scalar;
                continue;
            }
            // A dictionary's count is its number of pairs, half its references.
            std::size_t count = object.type == kDictionary ? object.references.size() / 2 : object.references.size();
            appendMarker(out, object.type, count);
            for (std::size_t reference : object.references)
                appendBigEndian(out, reference, referenceSize);
        }

        std::uint64_t tableOffset = out.size();
        // Offsets only grow, so the last one sets the width for all.
        std::size_t offsetSize = bytesFor(offsets.back());
        for (std::uint64_t offset : offsets)
            appendBigEndian(out, offset, offsetSize);
        // Six zero bytes bring the sizes to trailer bytes 6 and 7, where readTrailer looks for
        // them.
        out.append(6, '\0');
        out += static_cast<char>(offsetSize);
        out += static_cast<char>(referenceSize);
        appendBigEndian(out, objects_.size(), 8);
        appendBigEndian(out, top, 8);
        appendBigEndian(out, tableOffset, 8);
        return Value::Data(out.begin(), out.end());
    }

private:
    // A scalar is kept encoded (its bytes are the key of uniques_, whose nodes
    // never move); a collection as the type kArray or kDictionary and the
    // indices of its elements (for a dictionary: keys, then values).
    struct Object {
        // Points at the key inside uniques_; unordered_map never moves its nodes on rehash, so the
        // pointer stays valid.
        const std::string* scalar = nullptr;
        // kArray or kDictionary for a collection; unused for a scalar.
        std::uint8_t type = 0;
        // Indices into objects_; a dictionary holds all key indices, then all value indices.
        std::vector<std::size_t> references;
    };

    // Equal scalars are written once and shared, as Foundation does.
    std::size_t addScalar(std::string bytes)
    {
        // Deduplicates by encoded bytes, so integer 1 and real 1.0 stay separate while equal
        // strings, including keys, share one object.
        auto [it, inserted] = uniques_.emplace(std::move(bytes), objects_.size());
        if (inserted)
            objects_.push_back(Object{&it->first, 0, {}});
        return it->second;
    }

    bool addString(const std::string& text, const KeyPath& path, std::size_t& index, Error& error)
    {
        // Checked first so the decoding loop below can trust every lead byte and continuation
        // byte.
        if (!isValidUTF8(text)) {
            error = serializationError(kPropertyListWriteInvalidError,
                                       "A property list cannot hold " + path.describe() + ": it is not UTF-8.");
            return false;
        }
        std::string bytes;
        bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
        if (ascii) {
            appendMarker(bytes, kASCIIString, text.size());
            bytes += text;
        } else {
            std::string units;
            units.reserve(text.size() * 2);
            std::size_t count = 0;
            for (std::size_t i = 0; i < text.size();) {
                auto c = static_cast<unsigned char>(text[i]);
                // The lead byte gives the sequence length; the UTF-8 check above rules out bytes
                // that would misread here.
                std::size_t length = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
                // The mask keeps the payload bits of the lead byte: 0x1F for two bytes, 0x0F for
                // three, 0x07 for four.
                std::uint32_t codePoint = length == 1 ? c : c & (0x7F >> length);
                for (std::size_t k = 1; k < length; ++k)
                    codePoint = (codePoint << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
                i += length;
                // Code points beyond the BMP become a surrogate pair, such as U+1F600 as D83D
                // DE00, and count as two units.
                if (codePoint >= 0x10000) {
                    codePoint -= 0x10000;
                    appendBigEndian(units, 0xD800 + (codePoint >> 10), 2);
                    appendBigEndian(units, 0xDC00 + (codePoint & 0x3FF), 2);
                    count += 2;
                } else {
                    appendBigEndian(units, codePoint, 2);
                    count += 1;
                }
            }
            // The count written is in UTF-16 units, which is what readString expects for a Unicode
            // string.
            appendMarker(bytes, kUnicodeString, count);
            bytes += units;
        }
        index = addScalar(std::move(bytes));
        return true;
    }

    // Hands back the new or shared object's index through `index`; strings and collections are
    // delegated, other scalars are encoded here and deduplicated.
    bool add(const Value& value, const KeyPath& path, std::size_t& index, Error& error)
    {
        std::string bytes;
        switch (value.type()) {
        case Value::Type::Null:
        case Value::Type::Object:
            error = unwritableInPropertyList(value, path);
            return false;
        case Value::Type::Bool:
            bytes += static_cast<char>(*value.asBool() ? kTrue : kFalse);
            break;
        case Value::Type::Integer:
            appendInteger(bytes, *value.asInteger());
            break;
        case Value::Type::Real:
            // Reals are always written as eight-byte doubles, even ones that came from a float.
            bytes += static_cast<char>(kReal | 3);
            appendBigEndian(bytes, std::bit_cast<std::uint64_t>(*value.asReal()), 8);
            break;
        case Value::Type::Date:
            bytes += static_cast<char>(kDate);
            appendBigEndian(bytes, std::bit_cast<std::uint64_t>(value.asDate()->timeIntervalSinceReferenceDate()), 8);
            break;
        case Value::Type::Data: {
            const Value::Data& data = *value.asData();
            appendMarker(bytes, kData, data.size());
            bytes.append(reinterpret_cast<const char*>(data.data()), data.size());
            break;
        }
        case Value::Type::String:
            return addString(*value.asString(), path, index, error);
        case Value::Type::Array:
        case Value::Type::Dictionary:
            return addCollection(value, path, index, error);
        }
        index = addScalar(std::move(bytes));
        return true;
    }

    // The depth check uses the key path, so the error message can name where the limit was hit.
    bool addCollection(const Value& value, const KeyPath& path, std::size_t& index, Error& error)
    {
        if (path.depth() >= kMaximumValueDepth) {
            error = serializationError(kPropertyListWriteInvalidError,
                                       "A property list cannot hold " + path.describe() + ": it is nested too deeply.");
            return false;
        }
        // The collection takes its index before its children, and its references are filled
        // afterwards through the index, since recursion may reallocate objects_.
        index = objects_.size();
        objects_.push_back(Object{nullptr, value.isArray() ? kArray : kDictionary, {}});
        std::vector<std::size_t> references;
        if (const Value::Array* items = value.asArray()) {
            references.reserve(items->size());
            for (std::size_t i = 0; i < items->size(); ++i) {
                std::size_t child = 0;
                if (!add((*items)[i], path.child(i), child, error))
                    return false;
                references.push_back(child);
            }
        } else {
            const Value::Dictionary& entries = *value.asDictionary();
            // Sized up front so key i and value i can be written to positions i and size + i.
            references.resize(entries.size() * 2);
            std::size_t i = 0;
            for (const auto& [key, item] : entries) {
                KeyPath childPath = path.child(key);
                // The key is written as a string scalar under the child path, so a key that is not
                // UTF-8 is reported at its own path.
                if (!addString(key, childPath, references[i], error) ||
                    !add(item, childPath, references[entries.size() + i], error))
                    return false;
                ++i;
            }
        }
        objects_[index].references = std::move(references);
        return true;
    }

    // Objects in output order; the index of each is its object number in the file.
    std::vector<Object> objects_;
    // Encoded scalar bytes mapped to the index of the object first written for them.
    std::unordered_map<std::string, std::size_t> uniques_;
};

} // namespace

// Reads one file into a Value, failing with the corrupt-file error on the first bad count, offset
// or reference.
Result<Value> readBinaryPropertyList(std::string_view bytes)
{
    return BinaryReader(bytes).read();
}

// Each call uses a new writer, so no objects are shared across calls.
Result<Value::Data> writeBinaryPropertyList(const Value& value)
{
    return BinaryWriter().write(value);
}

} // namespace os::detail
