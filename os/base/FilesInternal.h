#pragma once

// What os/base's own file writers share, beside os/base/Files.h.

#include <cstddef>
#include <cstdint>

namespace os::files::detail {

// Writes all `size` bytes to `fd`, resuming interrupted writes; 0, or the
// errno of the failure (EIO for a write that made no progress).
int writeAll(int fd, const std::uint8_t* bytes, std::size_t size);

} // namespace os::files::detail
