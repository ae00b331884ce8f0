// libFuzzer target: every query of ElfImage over arbitrary bytes handed over
// as a file's contents. Any read outside the input is a finding of the address
// sanitizer; a walk that does not end is one of the timeout.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "os/process/ElfImage.h"

namespace {

using os::process::ElfImage;

volatile std::uint64_t sink;

void touch(std::span<const std::uint8_t> bytes)
{
    std::uint64_t sum = 0;
    for (std::uint8_t b : bytes)
        sum += b;
    sink = sink + sum;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // A copy of exactly the input's size, so a read one byte past it is caught.
    auto bytes = std::make_unique<std::uint8_t[]>(size);
    if (size > 0)
        std::memcpy(bytes.get(), data, size);
    const auto image = ElfImage::fromFile({bytes.get(), size});
    if (!image)
        return 0;
    if (const auto header = image->header())
        sink = sink + header->e_machine;
    sink = sink + image->architectureName()[0];
    const ElfImage::AddressRange range = image->loadedRange();
    for (std::size_t i = 0; i <= image->programHeaderCount(); ++i) {
        const auto segment = image->programHeader(i);
        if (!segment)
            continue;
        touch(image->segmentBytes(*segment));
        touch(image->bytesAt(segment->p_vaddr, 16));
        touch(image->bytesAt(segment->p_vaddr + segment->p_filesz - 1, 1));
    }
    touch(image->bytesAt(range.start, 1));
    image->forEachNote([](const os::process::ElfNote& note) {
        touch({reinterpret_cast<const std::uint8_t*>(note.name.data()), note.name.size()});
        touch(note.descriptor);
        return true;
    });
    touch(image->buildId());
    if (const auto header = image->ehFrameHeader()) {
        touch(header->table);
        for (std::uint64_t address : {std::uint64_t{0}, range.start, range.end - 1, header->ehFrameAddress, ~std::uint64_t{0}}) {
            if (const auto entry = ElfImage::findFde(*header, address))
                touch(image->bytesAt(entry->fdeAddress, 12));
        }
    }
    return 0;
}
