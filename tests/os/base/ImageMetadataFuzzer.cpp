// libFuzzer target: removing and adding image metadata over arbitrary bytes.
// A read outside the input is a finding of the address sanitizer; a result
// must itself be a well-formed image that a second pass leaves as it is.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "os/base/ImageMetadata.h"

namespace {

const os::Value::Dictionary& properties()
{
    using os::Value;
    static const Value::Dictionary dictionary{
        {os::image::kExifDictionaryKey, Value::Dictionary{{os::image::kExifUserComment, "fuzz"},
                                                          {os::image::kExifProjectionType, "equirectangular"}}},
        {os::image::kGPSDictionaryKey, Value::Dictionary{{os::image::kGPSLatitude, 1.5},
                                                         {os::image::kGPSTimeStamp, "2026:12:10 07:30:05"}}},
    };
    return dictionary;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // A copy of exactly the input's size, so a read one byte past it is caught.
    auto bytes = std::make_unique<std::uint8_t[]>(size);
    std::copy(data, data + size, bytes.get());
    const std::span<const std::uint8_t> input(bytes.get(), size);

    const auto removed = os::image::dataByRemovingExif(input);
    const auto added = os::image::dataByAddingExif(input, properties());
    // The writer refuses what the reader refuses, and besides only a JPEG
    // segment beyond 64 KiB, which a smaller input cannot make.
    if ((added && !removed) || (removed && !added && size < 0xffff))
        std::abort();
    if (removed && os::image::dataByRemovingExif(*removed) != removed)
        std::abort();
    if (added && !os::image::dataByRemovingExif(*added))
        std::abort();
    return 0;
}
