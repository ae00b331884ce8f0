#pragma once

#include <cstddef>
#include <cstdint>

#include "os/process/ElfImage.h"

// The loader's list of loaded objects (`_r_debug` and its link map), read
// with kernel-checked copies so that a list being changed by dlopen or
// dlclose on another thread can at worst end the walk. This is how the crash
// path learns of images loaded or unloaded since start-up: there is no load
// callback to keep a table current, and interposing dlopen would break the
// callers' RUNPATH lookups. Crash-safe.
namespace os::process {

// What the crash core records of a loaded image. Addresses are of this
// process: `header` is the ELF header (the load bias of a shared object or a
// position-independent executable, the first segment of a fixed one, the
// vDSO's own address); `size` spans the PT_LOAD segments; `ehFrame` is
// .eh_frame and `ehFrameHeader` .eh_frame_hdr (0 when absent).
struct ImageFacts {
    std::uint64_t header = 0;
    std::uint64_t size = 0;
    std::uint64_t ehFrame = 0;
    std::uint64_t ehFrameHeader = 0;
    std::uint8_t uuid[16] = {}; // the first 16 bytes of the GNU build id, zero-padded
};

// The facts of a loaded image; false when it has no PT_LOAD segment.
bool imageFacts(const ElfImage& image, ImageFacts* facts) noexcept;

// One object of the link map.
struct LinkMapImage {
    const char* path; // "/proc/self/exe" for the main executable
    ImageFacts facts;
};

// Calls `visit` for every object of every namespace of the link map (the
// list of each `r_debug`, then `r_next`), at most `maximumNodes` nodes in all,
// until it returns false. Objects whose headers cannot be read are passed
// over. When `known` is given it is asked first with each node's load bias
// (`l_addr`), and an object it knows already is passed over without its
// headers being read. Returns the number of nodes walked, or -1 when there is
// no link map.
long forEachLinkMapImage(bool (*visit)(const LinkMapImage& image, void* context), void* context,
                         std::size_t maximumNodes, bool (*known)(std::uintptr_t loadBias, void* context) = nullptr) noexcept;

} // namespace os::process
