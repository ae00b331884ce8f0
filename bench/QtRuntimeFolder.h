#pragma once

// Qt makes /tmp/runtime-<user> when the session names no runtime folder, and
// leaves it behind. A benchmark run without one gives Qt a folder of the
// run's own instead, removed when the run ends.

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace bench {

class QtRuntimeFolder {
public:
    QtRuntimeFolder()
    {
        if (std::getenv("XDG_RUNTIME_DIR") != nullptr)
            return;
        std::string pattern = (std::filesystem::temp_directory_path() / "bench-runtime-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) // 0700, as Qt wants it
            return;
        folder_ = pattern;
        ::setenv("XDG_RUNTIME_DIR", pattern.c_str(), 1);
    }
    ~QtRuntimeFolder()
    {
        std::error_code ignored;
        if (!folder_.empty())
            std::filesystem::remove_all(folder_, ignored);
    }
    QtRuntimeFolder(const QtRuntimeFolder&) = delete;
    QtRuntimeFolder& operator=(const QtRuntimeFolder&) = delete;

private:
    std::filesystem::path folder_;
};

} // namespace bench
