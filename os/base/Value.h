#pragma once

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "os/base/Date.h"

namespace os {

class Error;
template <class T> class Result;
class Value;

// The null value returned by lookups that find nothing.
const Value& nullValue();

// The one dynamic value of the system: what a property list, a JSON document, a
// userInfo dictionary or a user-defaults entry holds. Values are plain data with
// value semantics; only an Object shares the in-process object it points at.
class Value {
public:
    enum class Type { Null, Bool, Integer, Real, String, Data, Date, Array, Dictionary, Object };

    using Data = std::vector<std::uint8_t>;
    using Array = std::vector<Value>;
    class Dictionary;

    // An in-process object carried inside a value (in a userInfo, say). It
    // never appears in JSON or a property list.
    class Object {
    public:
        Object() = default;
        template <class T>
        explicit Object(std::shared_ptr<T> object) : pointer_(std::move(object)), type_(typeid(T)) {}

        // The object when it is a T, else null.
        template <class T>
        std::shared_ptr<T> get() const
        {
            return type_ == typeid(T) ? std::static_pointer_cast<T>(pointer_) : nullptr;
        }
        const void* identity() const { return pointer_.get(); }
        std::type_index type() const { return type_; }
        bool operator==(const Object& other) const { return pointer_ == other.pointer_; }

    private:
        std::shared_ptr<void> pointer_;
        std::type_index type_ = typeid(void);
    };

    struct StringHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };

    // Insertion-ordered dictionary with string keys; lookups are hashed.
    class Dictionary {
    public:
        using Entry = std::pair<std::string, Value>;
        using const_iterator = std::vector<Entry>::const_iterator;
        using iterator = std::vector<Entry>::iterator;

        Dictionary() = default;
        Dictionary(std::initializer_list<Entry> entries);

        bool empty() const { return entries_.empty(); }
        std::size_t size() const { return entries_.size(); }
        bool contains(std::string_view key) const { return find(key) != nullptr; }

        // The value for `key`, or null when absent.
        const Value* find(std::string_view key) const;
        Value* find(std::string_view key);
        const Value& operator[](std::string_view key) const;
        // Inserts a null value at the end when `key` is absent.
        Value& operator[](std::string_view key);

        // Replaces in place when present (keeping the position), else appends.
        void set(std::string key, Value value);
        bool remove(std::string_view key);
        void clear();

        std::vector<std::string> keys() const;
        const_iterator begin() const { return entries_.begin(); }
        const_iterator end() const { return entries_.end(); }
        iterator begin() { return entries_.begin(); }
        iterator end() { return entries_.end(); }

        // Equal when the same keys map to equal values, whatever the order.
        bool operator==(const Dictionary& other) const;

        // Value(dictionary).toJSON(), without copying the dictionary first.
        Result<std::string> toJSON() const;

    private:
        std::ptrdiff_t indexOf(std::string_view key) const;
        void rebuildIndex();

        std::vector<Entry> entries_;
        // key -> position in entries_; kept only past kIndexThreshold entries,
        // below which a linear scan is faster.
        static constexpr std::size_t kIndexThreshold = 12;
        std::unordered_map<std::string, std::size_t, StringHash, std::equal_to<>> index_;
    };

    Value() = default;
    Value(std::nullptr_t) {}
    Value(bool b) : storage_(b) {}
    // An unsigned value above INT64_MAX becomes a real rather than wrapping.
    template <std::integral T>
        requires(!std::same_as<T, bool> && !std::same_as<T, char>)
    Value(T i) : storage_(makeInteger(i)) {}
    Value(float d) : storage_(static_cast<double>(d)) {}
    Value(double d) : storage_(d) {}
    Value(const char* s) : storage_(std::string(s)) {}
    Value(std::string s) : storage_(std::move(s)) {}
    Value(std::string_view s) : storage_(std::string(s)) {}
    Value(Data d) : storage_(std::move(d)) {}
    Value(os::Date d) : storage_(d) {}
    Value(Array a) : storage_(std::move(a)) {}
    Value(Dictionary d) : storage_(std::move(d)) {}
    Value(Object o) : storage_(std::move(o)) {}

    static Value array(std::initializer_list<Value> items) { return Value(Array(items)); }
    static Value dictionary(std::initializer_list<Dictionary::Entry> entries);
    template <class T>
    static Value object(std::shared_ptr<T> object) { return Value(Object(std::move(object))); }

    Type type() const { return static_cast<Type>(storage_.index()); }
    bool isNull() const { return type() == Type::Null; }
    bool isBool() const { return type() == Type::Bool; }
    bool isInteger() const { return type() == Type::Integer; }
    bool isReal() const { return type() == Type::Real; }
    bool isNumber() const { return isInteger() || isReal() || isBool(); }
    bool isString() const { return type() == Type::String; }
    bool isData() const { return type() == Type::Data; }
    bool isDate() const { return type() == Type::Date; }
    bool isArray() const { return type() == Type::Array; }
    bool isDictionary() const { return type() == Type::Dictionary; }
    bool isObject() const { return type() == Type::Object; }

    // Strict access: the payload when the value is of that type, else null.
    const bool* asBool() const { return std::get_if<bool>(&storage_); }
    const std::int64_t* asInteger() const { return std::get_if<std::int64_t>(&storage_); }
    const double* asReal() const { return std::get_if<double>(&storage_); }
    const std::string* asString() const { return std::get_if<std::string>(&storage_); }
    const Data* asData() const { return std::get_if<Data>(&storage_); }
    const os::Date* asDate() const { return std::get_if<os::Date>(&storage_); }
    const Array* asArray() const { return std::get_if<Array>(&storage_); }
    Array* asArray() { return std::get_if<Array>(&storage_); }
    const Dictionary* asDictionary() const { return std::get_if<Dictionary>(&storage_); }
    Dictionary* asDictionary() { return std::get_if<Dictionary>(&storage_); }
    const Object* asObject() const { return std::get_if<Object>(&storage_); }

    // Lookups that never fail: a missing key, an index out of range or a value
    // that is no dictionary or array yields a null value, so that lookups chain
    // (info["Trestle"]["APIKey"]).
    const Value& operator[](std::string_view key) const;
    const Value& operator[](const char* key) const { return (*this)[std::string_view(key)]; }
    const Value& operator[](std::size_t index) const;
    // Any other integer index (value[0] would otherwise be ambiguous with the
    // key overloads); a negative one finds nothing.
    template <std::integral I>
        requires(!std::same_as<I, bool> && !std::same_as<I, char> && !std::same_as<I, std::size_t>)
    const Value& operator[](I index) const
    {
        if constexpr (std::is_signed_v<I>) {
            if (index < 0)
                return nullValue();
        }
        return (*this)[static_cast<std::size_t>(index)];
    }
    // The number of elements of an array or entries of a dictionary, else 0.
    std::size_t count() const;

    // Foundation's lenient conversions. Numbers and booleans convert as numbers
    // do (a real truncates toward zero; out of range clamps), strings as
    // NSString scans them (leading white space, an optional sign, the longest
    // numeric prefix; "YES"/"true"/"1" style for boolValue), every other kind
    // yields false / 0.
    bool boolValue() const;
    int intValue() const;              // 32-bit, as -[NSString intValue]
    std::int64_t integerValue() const; // 64-bit, as -integerValue / -longLongValue
    double doubleValue() const;
    // The string itself, or the description of a number; empty for other kinds.
    std::string stringValue() const;

    // The text Foundation's -description prints: property-list style, with
    // nested dictionaries and arrays indented by four spaces.
    std::string description() const;

    // JSON (RFC 8259). Reading yields integers for numbers written without a
    // fraction or exponent that fit in 64 bits, reals otherwise; an input that
    // does not parse, or nests arrays and objects deeper than 512 levels,
    // yields an error of kCocoaDomain with code 3840 naming the byte offset,
    // never an exception. Writing (compact, or pretty with two-space indents,
    // keys in dictionary order) fails with code 3851 on data, dates, objects,
    // non-finite reals and strings that are not UTF-8.
    static Result<Value> fromJSON(std::string_view text);
    static Result<Value> fromJSON(const Data& bytes);
    Result<std::string> toJSON(bool pretty = false) const;

    // Property lists: XML or binary, told apart by their first bytes. Dates
    // keep their fraction of a second in both formats; a binary UID reads as
    // an integer. Bad input fails with code 3840. Writing fails with code 3851,
    // naming the key path, on null values and objects anywhere in the tree (and
    // in XML on control characters, which XML 1.0 cannot carry).
    static Result<Value> fromPropertyList(std::string_view bytes);
    static Result<Value> fromPropertyList(const Data& bytes);
    Result<std::string> toXMLPropertyList() const;
    Result<Data> toBinaryPropertyList() const;

    // Deep equality. Integer and real compare by value (1 == 1.0); a bool equals
    // only a bool, as in property lists.
    bool operator==(const Value& other) const;

private:
    using Storage = std::variant<std::monostate, bool, std::int64_t, double, std::string, Data, os::Date,
                                 Array, Dictionary, Object>;

    template <std::integral T>
    static Storage makeInteger(T i)
    {
        if constexpr (std::is_unsigned_v<T> && sizeof(T) >= sizeof(std::int64_t)) {
            if (i > static_cast<T>(INT64_MAX))
                return Storage(std::in_place_type<double>, static_cast<double>(i));
        }
        return Storage(std::in_place_type<std::int64_t>, static_cast<std::int64_t>(i));
    }

    Storage storage_;
};

} // namespace os
