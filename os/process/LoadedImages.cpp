/*
 * Runs dl_iterate_phdr over the loader's objects, builds an ElfImage from each one's load address
 * and program headers, and hands it to the caller's visitor through a Walk holding the callback
 * and its context.
 */
#include "os/process/LoadedImages.h"

#include <link.h>

namespace os::process {
namespace {

struct Walk {
    bool (*visit)(const LoadedImage&, void*);
    void* context;
};

int visitLoadedImage(dl_phdr_info* info, std::size_t, void* data)
{
    auto* walk = static_cast<Walk*>(data);
    const auto image = ElfImage::fromLoaded(info->dlpi_addr, info->dlpi_phdr, info->dlpi_phnum);
    // An object ElfImage rejects is skipped, and 0 keeps the walk going.
    if (!image)
        return 0;
    LoadedImage loaded{info->dlpi_name != nullptr ? info->dlpi_name : "", *image};
    // A nonzero return stops dl_iterate_phdr, so a false from the visitor ends the walk.
    return walk->visit(loaded, walk->context) ? 0 : 1;
}

} // namespace

void forEachLoadedImage(bool (*visit)(const LoadedImage& image, void* context), void* context)
{
    Walk walk{visit, context};
    dl_iterate_phdr(visitLoadedImage, &walk);
}

} // namespace os::process
