// Property-list reading and writing of os::Value. The codecs are our own
// (ValueBinaryPropertyList.cpp, ValueXMLPropertyList.cpp): libplist 2.2 keeps
// dates as 32-bit seconds (years outside 1933-2069 turn into 1932, the sign of
// a fraction before 2001 is lost, an unreadable date becomes 1970) and its XML
// reader recurses without bound, so it would corrupt or crash where these
// fail cleanly.

#include "os/base/Result.h"
#include "os/base/Value.h"
#include "os/base/ValueInternal.h"

namespace os {

Error detail::unwritableInPropertyList(const Value& value, const KeyPath& path)
{
    return serializationError(kPropertyListWriteInvalidError,
                              "A property list cannot hold " + path.describe() + ": it is " +
                                  (value.isNull() ? "null" : "an in-process object") + ".");
}

Result<Value> Value::fromPropertyList(std::string_view bytes)
{
    if (bytes.substr(0, 6) == "bplist")
        return detail::readBinaryPropertyList(bytes);
    return detail::readXMLPropertyList(bytes);
}

Result<Value> Value::fromPropertyList(const Data& bytes)
{
    return fromPropertyList(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

Result<std::string> Value::toXMLPropertyList() const
{
    return detail::writeXMLPropertyList(*this);
}

Result<Value::Data> Value::toBinaryPropertyList() const
{
    return detail::writeBinaryPropertyList(*this);
}

} // namespace os
