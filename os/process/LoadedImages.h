#pragma once

#include <utility>

#include "os/process/ElfImage.h"

namespace os::process {

// One image the loader has mapped into this process.
struct LoadedImage {
    // The file's path as the loader knows it; empty for the main executable.
    const char* path = "";
    ElfImage image;
};

// Calls `visit(const LoadedImage&)` for every image loaded now, the main
// executable first, until it returns false. Not crash-safe: the loader holds
// its lock during the walk; the crash path is to read the loader's link map.
void forEachLoadedImage(bool (*visit)(const LoadedImage& image, void* context), void* context);

template <class Visitor>
void forEachLoadedImage(Visitor&& visit)
{
    forEachLoadedImage(
        [](const LoadedImage& image, void* context) {
            return static_cast<bool>((*static_cast<std::remove_reference_t<Visitor>*>(context))(image));
        },
        &visit);
}

} // namespace os::process
