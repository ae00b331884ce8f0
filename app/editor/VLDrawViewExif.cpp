/*
 * Forwards the draw view's EXIF removal to the platform image-metadata routine and returns that
 * routine's optional bytes unchanged.
 */
#include "app/editor/VLDrawView.h"
#include "os/base/ImageMetadata.h"

std::optional<std::vector<std::uint8_t>> VLDrawView::dataByRemovingExif(std::span<const std::uint8_t> data)
{
    return os::image::dataByRemovingExif(data);
}
