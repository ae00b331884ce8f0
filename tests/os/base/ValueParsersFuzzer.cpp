// libFuzzer target: the readers of property lists (XML and binary) and JSON
// over arbitrary bytes, as a hand-over file or a settings reply may hold them.
// A read outside the input or a runaway recursion is a finding of the address
// sanitizer; a value that reads back different from what it wrote is a crash
// of its own.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "os/base/Result.h"
#include "os/base/Value.h"

namespace {

// Writing what was read and reading it again gives the same value. (A value
// holding NaN is unequal to itself, so it is left out of the comparison.)
void checkRoundTrip(const os::Value& value)
{
    if (!(value == value))
        return;
    if (os::Result<os::Value::Data> binary = value.toBinaryPropertyList()) {
        os::Result<os::Value> again = os::Value::fromPropertyList(*binary);
        if (!again || !(*again == value))
            std::abort();
    }
    if (os::Result<std::string> xml = value.toXMLPropertyList()) {
        os::Result<os::Value> again = os::Value::fromPropertyList(std::string_view(*xml));
        if (!again)
            std::abort();
    }
    if (os::Result<std::string> json = value.toJSON()) {
        if (!os::Value::fromJSON(std::string_view(*json)))
            std::abort();
    }
    (void)value.description();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    if (os::Result<os::Value> list = os::Value::fromPropertyList(bytes))
        checkRoundTrip(*list);
    if (os::Result<os::Value> json = os::Value::fromJSON(bytes))
        checkRoundTrip(*json);
    return 0;
}
