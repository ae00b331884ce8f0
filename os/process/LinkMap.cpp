#include "os/process/LinkMap.h"

#include <cstring>

#include <link.h>
#include <sys/auxv.h>

#include "os/process/OwnMemory.h"

namespace os::process {
namespace {

constexpr std::size_t kMaximumProgramHeaders = 64;
constexpr std::size_t kPathCapacity = 512;
constexpr const char* kMainExecutablePath = "/proc/self/exe";

// The ELF header address of a loaded image: the segment that maps file
// offset 0.
std::uint64_t headerAddress(const ElfImage& image)
{
    for (std::size_t i = 0; i < image.programHeaderCount(); ++i) {
        const auto segment = image.programHeader(i);
        if (segment && segment->p_type == PT_LOAD && segment->p_offset == 0)
            return image.loadBias() + segment->p_vaddr;
    }
    return image.loadBias() + image.loadedRange().start;
}

// An object other than the main executable, from its load bias: the header
// is read through the kernel at the bias (where a shared object's first
// segment, linked at 0, puts it) and its program headers are copied into
// `headers`, so the image never points into memory that a concurrent
// dlclose may unmap before the copy.
bool loadedObject(std::uintptr_t bias, Elf64_Phdr* headers, std::optional<ElfImage>* image)
{
    Elf64_Ehdr header;
    if (!readOwnMemory(reinterpret_cast<const void*>(bias), &header, sizeof header))
        return false;
    if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64 ||
        header.e_phentsize != sizeof(Elf64_Phdr) || header.e_phnum == 0 || header.e_phnum > kMaximumProgramHeaders)
        return false;
    if (!readOwnMemory(reinterpret_cast<const void*>(bias + header.e_phoff), headers,
                       header.e_phnum * sizeof(Elf64_Phdr)))
        return false;
    *image = ElfImage::fromLoaded(bias, headers, header.e_phnum);
    return image->has_value();
}

// Copies a NUL-ended string of unknown length through the kernel, a piece at
// a time that never crosses a page, so a string ending just before an
// unmapped page is still read; cut to fit `capacity`.
void copyString(const char* source, char* out, std::size_t capacity)
{
    std::size_t length = 0;
    out[0] = '\0';
    while (source != nullptr && length + 1 < capacity) {
        const auto address = reinterpret_cast<std::uintptr_t>(source + length);
        std::size_t piece = 4096 - (address & 4095);
        if (piece > capacity - 1 - length)
            piece = capacity - 1 - length;
        if (!readOwnMemory(source + length, out + length, piece))
            break;
        const void* end = std::memchr(out + length, '\0', piece);
        if (end != nullptr)
            return;
        length += piece;
    }
    out[length] = '\0';
}

} // namespace

bool imageFacts(const ElfImage& image, ImageFacts* facts) noexcept
{
    const ElfImage::AddressRange range = image.loadedRange();
    if (range.end <= range.start)
        return false;
    *facts = ImageFacts{};
    facts->header = headerAddress(image);
    facts->size = range.end - range.start;
    if (const auto ehFrame = image.ehFrameHeader()) {
        facts->ehFrameHeader = image.loadBias() + ehFrame->address;
        facts->ehFrame = image.loadBias() + ehFrame->ehFrameAddress;
    }
    const auto buildId = image.buildId();
    std::memcpy(facts->uuid, buildId.data(), buildId.size() < 16 ? buildId.size() : 16);
    return true;
}

long forEachLinkMapImage(bool (*visit)(const LinkMapImage& image, void* context), void* context,
                         std::size_t maximumNodes, bool (*known)(std::uintptr_t loadBias, void* context)) noexcept
{
    r_debug_extended debug;
    const void* namespaceAddress = &_r_debug;
    if (!readOwnMemory(namespaceAddress, &debug, sizeof debug))
        return -1;
    std::size_t walked = 0;
    bool mainExecutable = true;
    Elf64_Phdr headers[kMaximumProgramHeaders];
    char path[kPathCapacity];
    for (std::size_t namespaces = 0; namespaceAddress != nullptr && namespaces < maximumNodes; ++namespaces) {
        const link_map* node = debug.base.r_map;
        while (node != nullptr && walked < maximumNodes) {
            link_map entry;
            if (!readOwnMemory(node, &entry, sizeof entry))
                break;
            ++walked;
            if (known && known(entry.l_addr, context)) {
                mainExecutable = false;
                node = entry.l_next;
                continue;
            }
            std::optional<ElfImage> image;
            const char* name = kMainExecutablePath;
            if (mainExecutable) {
                // The first object of the main namespace is the executable,
                // which may be linked at a fixed address: the auxiliary
                // vector describes it.
                image = ElfImage::mainExecutable();
            } else if (loadedObject(entry.l_addr, headers, &image)) {
                copyString(entry.l_name, path, kPathCapacity);
                name = path;
            }
            mainExecutable = false;
            LinkMapImage loaded{name, {}};
            if (image && imageFacts(*image, &loaded.facts) && !visit(loaded, context))
                return static_cast<long>(walked);
            node = entry.l_next;
        }
        // Later namespaces (dlmopen) hang off r_next from version 2 on.
        if (debug.base.r_version < 2)
            break;
        namespaceAddress = debug.r_next;
        if (namespaceAddress != nullptr && !readOwnMemory(namespaceAddress, &debug, sizeof debug))
            break;
    }
    return static_cast<long>(walked);
}

} // namespace os::process
