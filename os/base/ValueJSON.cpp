// JSON reading and writing of os::Value over nlohmann-json. Reading goes
// through the SAX interface, so that the tree is built directly, its depth is
// bounded and a syntax error is reported with its offset instead of thrown.

#include <charconv>
#include <cmath>
#include <exception>

#include <nlohmann/json.hpp>

#include "os/base/Result.h"
#include "os/base/Value.h"
#include "os/base/ValueInternal.h"

namespace os {

namespace {

using Json = nlohmann::ordered_json;

// Each SAX callback returns false to stop the parse. The stack holds the open containers,
// innermost last. add() puts each finished value into the root, the innermost array, or the
// innermost dictionary under its pending key.
class ValueBuilder final : public nlohmann::json_sax<Json> {
public:
    bool null() override { return add(Value()); }
    bool boolean(bool value) override { return add(Value(value)); }
    bool number_integer(number_integer_t value) override { return add(Value(value)); }
    bool number_unsigned(number_unsigned_t value) override { return add(Value(value)); }
    bool number_float(number_float_t value, const string_t&) override { return add(Value(value)); }
    bool string(string_t& value) override { return add(Value(std::move(value))); }
    // A binary event is rejected at offset 0, like any other value JSON text cannot hold.
    bool binary(binary_t&) override { return fail(0, "binary values are not JSON"); }

    bool start_object(std::size_t) override { return open(Value(Value::Dictionary())); }
    bool key(string_t& key) override
    {
        // The key waits in the innermost frame until its value arrives. add() then consumes it and
        // clears it.
        stack_.back().key = std::move(key);
        return true;
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(Value(Value::Array())); }
    bool end_array() override { return close(); }

    // The position is decremented so the offset names the offending byte itself. A position of 5
    // gives offset 4, and 0 stays 0 instead of wrapping.
    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& error) override
    {
        // `position` counts the bytes read, the offending one included.
        return fail(position > 0 ? position - 1 : 0, reason(error.what()));
    }

    // A failure is recognised by a non-empty message. fail() is the only place that sets one.
    bool failed() const { return !message_.empty(); }
    bool tooDeep() const { return tooDeep_; }
    // The depth check knows no offset of its own; the caller finds it.
    void setOffset(std::size_t offset) { offset_ = offset; }
    Error error() const
    {
        return detail::serializationError(detail::kPropertyListReadCorruptError,
                                          "The JSON text is not valid at byte offset " + std::to_string(offset_) +
                                              ": " + message_ + ".");
    }
    // This moves the root out, so it is meant to be called once, after a successful parse.
    Value takeRoot() { return std::move(root_); }

private:
    // A container being filled, plus the key that awaits its value; the key is used only when the
    // container is a dictionary.
    struct Frame {
        Value container;
        std::string key;
    };

    static std::string reason(std::string_view what)
    {
        // "[json.exception.parse_error.101] parse error at line 1, column 2: syntax error ..."
        std::size_t column = what.find("column ");
        // The search for ": " starts after "column ", so the colon that ends the location is found
        // rather than an earlier one. Without "column ", the first ": " is used, and without any
        // ": " the whole text is kept.
        std::size_t colon = what.find(": ", column == std::string_view::npos ? 0 : column);
        return std::string(colon == std::string_view::npos ? what : what.substr(colon + 2));
    }

    bool fail(std::size_t offset, std::string message)
    {
        offset_ = offset;
        message_ = std::move(message);
        return false;
    }

    bool add(Value value)
    {
        if (stack_.empty()) {
            root_ = std::move(value);
        } else if (Value::Array* array = stack_.back().container.asArray()) {
            array->push_back(std::move(value));
        } else {
            Frame& frame = stack_.back();
            frame.container.asDictionary()->set(std::move(frame.key), std::move(value));
            frame.key.clear();
        }
        return true;
    }

    bool open(Value container)
    {
        // With 512 containers already open, the 513th opening fails. tooDeep_ tells fromJSON to
        // replace the offset 0 recorded here.
        if (stack_.size() >= detail::kMaximumValueDepth) {
            tooDeep_ = true;
            return fail(0, "arrays and objects are nested deeper than " +
                               std::to_string(detail::kMaximumValueDepth) + " levels");
        }
        stack_.push_back(Frame{std::move(container), {}});
        return true;
    }

    bool close()
    {
        // The finished container is moved out before its frame is popped. It is then added to the
        // parent frame, or becomes the root when the stack is now empty.
        Value container = std::move(stack_.back().container);
        stack_.pop_back();
        return add(std::move(container));
    }

    std::vector<Frame> stack_;
    Value root_;
    std::size_t offset_ = 0;
    std::string message_;
    bool tooDeep_ = false;
};

// Builds the JSON tree of `value`; false with `error` set when JSON cannot
// hold part of it.
bool toJson(const Value& value, const detail::KeyPath& path, Json& out, Error& error)
{
    // This builds the Cocoa write error that names where the value stands, and returns false so
    // each case can return it directly.
    auto fail = [&](const std::string& what) {
        error = detail::serializationError(detail::kPropertyListWriteInvalidError,
                                           "JSON cannot hold " + path.describe() + ": " + what + ".");
        return false;
    };
    switch (value.type()) {
    case Value::Type::Null: out = nullptr; return true;
    case Value::Type::Bool: out = *value.asBool(); return true;
    case Value::Type::Integer: out = *value.asInteger(); return true;
    case Value::Type::Real:
        // NaN and the infinities are rejected because JSON text has no form for them.
        if (!std::isfinite(*value.asReal()))
            return fail("it is a number that is not finite");
        out = *value.asReal();
        return true;
    case Value::Type::String:
        if (!detail::isValidUTF8(*value.asString()))
            return fail("it is a string that is not UTF-8");
        out = *value.asString();
        return true;
    case Value::Type::Data: return fail("it is data");
    case Value::Type::Date: return fail("it is a date");
    case Value::Type::Object: return fail("it is an in-process object");
    case Value::Type::Array: {
        // The top level has depth 0, so a container whose path is 512 levels deep is refused. This
        // matches the limit the reader enforces.
        if (path.depth() >= detail::kMaximumValueDepth)
            return fail("it is nested too deeply");
        out = Json::array();
        const Value::Array& items = *value.asArray();
        for (std::size_t i = 0; i < items.size(); ++i) {
            Json item;
            if (!toJson(items[i], path.child(i), item, error))
                return false;
            out.push_back(std::move(item));
        }
        return true;
    }
    case Value::Type::Dictionary: {
        if (path.depth() >= detail::kMaximumValueDepth)
            return fail("it is nested too deeply");
        out = Json::object();
        // Each key is checked before its value is written, so a bad key is reported ahead of any
        // error inside its value. CompactWriter uses the same order.
        for (const auto& [key, item] : *value.asDictionary()) {
            if (!detail::isValidUTF8(key))
                return fail("one of its keys is not UTF-8");
            Json child;
            if (!toJson(item, path.child(key), child, error))
                return false;
            // ordered_json keeps insertion order, so dump() writes the entries in the dictionary's
            // iteration order.
            out.emplace(key, std::move(child));
        }
        return true;
    }
    }
    // This is reached only for a type outside the listed cases.
    return fail("its kind is unknown");
}

// The compact text, written straight into one string: the bytes nlohmann's
// dump(-1) gives for the tree toJson builds (its shortest round-trip numbers
// included), without building that tree first. Fails where toJson fails, with
// the same errors, in the same depth-first order.
// Room for a small document at once (an event's payload, a userInfo).
constexpr std::size_t kInitialCapacity = 256;

// The writer appends straight into the caller's string. After a failure, error_ is set and the
// partial text is discarded by compactText.
class CompactWriter {
public:
    CompactWriter(std::string& out, Error& error) : out_(out), error_(error) {}

    bool write(const Value& value, const detail::KeyPath& path)
    {
        switch (value.type()) {
        case Value::Type::Null: out_ += "null"; return true;
        case Value::Type::Bool: out_ += *value.asBool() ? "true" : "false"; return true;
        case Value::Type::Integer: {
            char digits[24];
            // std::to_chars writes base-10 text without any locale, and `written.ptr` marks where
            // the digits end.
            const auto written = std::to_chars(digits, digits + sizeof digits, *value.asInteger());
            out_.append(digits, static_cast<std::size_t>(written.ptr - digits));
            return true;
        }
        case Value::Type::Real: {
            const double real = *value.asReal();
            if (!std::isfinite(real))
                return fail(path, "it is a number that is not finite");
            char digits[64];
            // These are nlohmann's own shortest round-trip digits, the same ones dump() produces,
            // so 0.1 writes as "0.1".
            const char* end = nlohmann::detail::to_chars(digits, digits + sizeof digits, real);
            out_.append(digits, static_cast<std::size_t>(end - digits));
            return true;
        }
        case Value::Type::String:
            if (!detail::isValidUTF8(*value.asString()))
                return fail(path, "it is a string that is not UTF-8");
            writeString(*value.asString());
            return true;
        case Value::Type::Data: return fail(path, "it is data");
        case Value::Type::Date: return fail(path, "it is a date");
        case Value::Type::Object: return fail(path, "it is an in-process object");
        case Value::Type::Array: {
            if (path.depth() >= detail::kMaximumValueDepth)
                return fail(path, "it is nested too deeply");
            const Value::Array& items = *value.asArray();
            out_ += '[';
            for (std::size_t i = 0; i < items.size(); ++i) {
                // A comma goes before every element except the first, so an empty array writes as
                // "[]".
                if (i > 0)
                    out_ += ',';
                if (!write(items[i], path.child(i)))
                    return false;
            }
            out_ += ']';
            return true;
        }
        case Value::Type::Dictionary:
            if (path.depth() >= detail::kMaximumValueDepth)
                return fail(path, "it is nested too deeply");
            return writeDictionary(*value.asDictionary(), path);
        }
        return fail(path, "its kind is unknown");
    }

    // This is public so Dictionary::toJSON can write a dictionary without wrapping it in a Value.
    // The depth check stays in write(), and a top-level path has depth 0.
    bool writeDictionary(const Value::Dictionary& dictionary, const detail::KeyPath& path)
    {
        out_ += '{';
        bool first = true;
        for (const auto& [key, item] : dictionary) {
            if (!detail::isValidUTF8(key))
                return fail(path, "one of its keys is not UTF-8");
            if (!first)
                out_ += ',';
            first = false;
            writeString(key);
            out_ += ':';
            if (!write(item, path.child(key)))
                return false;
        }
        out_ += '}';
        return true;
    }

private:
    // The message matches toJson's fail word for word, so the compact and pretty paths report
    // identical errors.
    bool fail(const detail::KeyPath& path, const std::string& what)
    {
        error_ = detail::serializationError(detail::kPropertyListWriteInvalidError,
                                            "JSON cannot hold " + path.describe() + ": " + what + ".");
        return false;
    }

    // Valid UTF-8 in, as nlohmann escapes it without ensure_ascii: the quote,
    // the backslash and the control characters, nothing else.
    void writeString(std::string_view text)
    {
        out_ += '"';
        std::size_t plain = 0;
        for (std::size_t i = 0; i < text.size(); ++i) {
            const auto byte = static_cast<unsigned char>(text[i]);
            // Bytes from 0x20 up, other than the quote and the backslash, are copied in runs. That
            // includes DEL and every byte of a multi-byte UTF-8 sequence.
            if (byte >= 0x20 && byte != '"' && byte != '\\')
                continue;
            // The pending plain run is flushed before the escape is written.
            out_.append(text.data() + plain, i - plain);
            plain = i + 1;
            switch (byte) {
            case '\b': out_ += "\\b"; break;
            case '\t': out_ += "\\t"; break;
            case '\n': out_ += "\\n"; break;
            case '\f': out_ += "\\f"; break;
            case '\r': out_ += "\\r"; break;
            case '"': out_ += "\\\""; break;
            case '\\': out_ += "\\\\"; break;
            default: {
                static constexpr char kHex[] = "0123456789abcdef";
                const char escape[] = {'\\', 'u', '0', '0', kHex[byte >> 4], kHex[byte & 0x0F]};
                out_.append(escape, sizeof escape);
            }
            }
        }
        // This copies the plain run left after the last escape, or the whole string when nothing
        // needed escaping.
        out_.append(text.data() + plain, text.size() - plain);
        out_ += '"';
    }

    std::string& out_;
    Error& error_;
};

// This turns an exception thrown while writing, whether from nlohmann or an allocation, into the
// same write error code.
Error unwritable(const std::exception& exception)
{
    return detail::serializationError(detail::kPropertyListWriteInvalidError,
                                      std::string("JSON cannot hold this value: ") + exception.what());
}

// What `write` puts down with a CompactWriter, or its error.
template <class Write>
Result<std::string> compactText(const Write& write)
{
    try {
        std::string text;
        text.reserve(kInitialCapacity);
        Error error;
        CompactWriter writer(text, error);
        // On failure only the error is returned, and the partial text is dropped.
        if (!write(writer))
            return error;
        return text;
    } catch (const std::exception& exception) {
        return unwritable(exception);
    }
}

// The offset of the bracket that opens nesting level `depth` + 1, for the
// error of a document nested too deeply.
std::size_t offsetBeyondDepth(std::string_view text, std::size_t depth)
{
    // Brackets inside strings are not counted. A backslash skips the next character, so \" does
    // not end the string. With depth 512, the index of the 513th unclosed opener is returned, and
    // the text's length is returned when no opener goes that deep.
    std::size_t level = 0;
    bool inString = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (inString) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++level > depth)
                return i;
        } else if (c == ']' || c == '}') {
            --level;
        }
    }
    return text.size();
}

} // namespace

Result<Value> Value::fromJSON(std::string_view text)
{
    try {
        ValueBuilder builder;
        // sax_parse returns false when a callback stops it, including after parse_error.
        bool parsed = Json::sax_parse(text.begin(), text.end(), &builder);
        // A depth failure was recorded at offset 0, so it is replaced here by rescanning the text.
        if (builder.tooDeep())
            builder.setOffset(offsetBeyondDepth(text, detail::kMaximumValueDepth));
        if (!parsed || builder.failed())
            return builder.error();
        return builder.takeRoot();
    } catch (const std::exception& exception) {
        return detail::serializationError(detail::kPropertyListReadCorruptError,
                                          std::string("The JSON text could not be read: ") + exception.what());
    }
}

Result<Value> Value::fromJSON(const Data& bytes)
{
    // The bytes are viewed as characters in place, with no copy.
    return fromJSON(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

Result<std::string> Value::toJSON(bool pretty) const
{
    // The compact form is written directly. The pretty form builds a tree and dumps it with
    // two-space indents and without ensure_ascii, so non-ASCII text stays unescaped.
    if (!pretty)
        return compactText([this](CompactWriter& writer) { return writer.write(*this, detail::KeyPath{}); });
    try {
        Json json;
        Error error;
        if (!toJson(*this, detail::KeyPath{}, json, error))
            return error;
        return json.dump(2, ' ', false, Json::error_handler_t::strict);
    } catch (const std::exception& exception) {
        return unwritable(exception);
    }
}

Result<std::string> Value::Dictionary::toJSON() const
{
    // The dictionary is written as the top-level value at an empty key path.
    return compactText([this](CompactWriter& writer) { return writer.writeDictionary(*this, detail::KeyPath{}); });
}

} // namespace os
