#pragma once

#include <filesystem>

#include "os/base/Result.h"

namespace os::desktop {

// Creates `folder` (and missing parents) with mode 0700, or checks an existing
// one: it must be a real folder (not a symbolic link) owned by this user, and
// is set to mode 0700. For the per-user places that other accounts must not
// reach, such as the URL hand-over socket.
Result<void> makePrivateFolder(const std::filesystem::path& folder);

} // namespace os::desktop
