#pragma once

// What a crash child tells its test, in REPORT-DIRECTORY/child.txt, one note
// a line ("threads N": the thread count just before the crash; "function
// START SIZE": the function the crash happens in), and the sanitizer options
// every crash child runs under. Included by a child's main file only.

#include <cstdint>
#include <filesystem>
#include <string>

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <unistd.h>

// The sanitizers leave these signals to the handlers under test.
extern "C" const char* __asan_default_options()
{
    return "handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:handle_abort=0:detect_leaks=0";
}
extern "C" const char* __tsan_default_options()
{
    return "handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:handle_abort=0:report_signal_unsafe=0";
}

namespace kestrin::testing::crashchild {

// The report directory the child was given.
inline std::string gDirectory;

inline void note(const std::string& line)
{
    const std::string path = gDirectory + "/child.txt";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    const std::string text = line + "\n";
    if (::write(fd, text.data(), text.size()) < 0) {
    }
    ::close(fd);
}

// The address range of a function, from the dynamic symbol table (the child
// exports its symbols), under `key`.
inline void noteFunction(const void* function, const std::string& key = "function")
{
    Dl_info info{};
    void* entry = nullptr;
    if (::dladdr1(function, &info, &entry, RTLD_DL_SYMENT) == 0 || !entry) {
        note(key + " " + std::to_string(reinterpret_cast<std::uintptr_t>(function)) + " 1");
        return;
    }
    note(key + " " + std::to_string(reinterpret_cast<std::uintptr_t>(info.dli_saddr)) + " " +
         std::to_string(static_cast<const ElfW(Sym)*>(entry)->st_size));
}

inline void noteThreads()
{
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
        ++count;
    note("threads " + std::to_string(count));
}

} // namespace kestrin::testing::crashchild
