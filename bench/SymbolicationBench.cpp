// Naming a report's frames in libc (debug file from libc6-dbg) beside binutils
// addr2line -f on the same addresses and file, and glibc dladdr as the floor.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <filesystem>
#include <fstream>
#include <link.h>
#include <string>
#include <vector>

#include "kits/crash/symbolication/BBXSymbolResolver.h"
#include "os/process/LinkMap.h"

namespace {

// Addresses taken from each executable PT_LOAD segment, so the frame count is 256 times the number
// of such segments.
constexpr std::size_t kFrames = 256;

// Filled once by libc(). The addresses are absolute in this process, and bias is the load address
// that separates them from the file's own addresses.
struct Libc {
    std::string path;
    std::uint64_t bias = 0;
    os::process::ImageFacts facts;
    std::vector<std::uint64_t> addresses; // of this process
    std::string recordPath;
};

const Libc& libc()
{
    // Built on the first call and shared by all three benchmarks, so the search and the record
    // file cost nothing inside the timed loops.
    static const Libc found = [] {
        Libc libc;
        // The callback returns 0 to go on to the next loaded object and 1 to stop at the first
        // libc whose facts can be read.
        dl_iterate_phdr(
            [](dl_phdr_info* info, std::size_t, void* data) -> int {
                auto* out = static_cast<Libc*>(data);
                const std::string name = info->dlpi_name ? info->dlpi_name : "";
                if (name.find("/libc.so.6") == std::string::npos)
                    return 0;
                const auto image = os::process::ElfImage::fromLoaded(info->dlpi_addr, info->dlpi_phdr, info->dlpi_phnum);
                if (!image || !os::process::imageFacts(*image, &out->facts))
                    return 0;
                out->path = name;
                out->bias = info->dlpi_addr;
                // Addresses spread over the executable segment, as a report's
                // frames in libc would be.
                for (int i = 0; i < info->dlpi_phnum; ++i) {
                    const ElfW(Phdr)& segment = info->dlpi_phdr[i];
                    if (segment.p_type == PT_LOAD && (segment.p_flags & PF_X)) {
                        // Evenly spaced offsets plus 3. For example, with p_memsz 0x1000, k = 255
                        // gives 0xff0 + 3 = 0xff3, which is still inside the segment.
                        for (std::size_t k = 0; k < kFrames; ++k)
                            out->addresses.push_back(info->dlpi_addr + segment.p_vaddr +
                                                     (segment.p_memsz * k) / kFrames + 3);
                    }
                }
                return 1;
            },
            &libc);
        // 16 bytes become 32 hex digits plus a terminator. Each snprintf writes two digits and a
        // NUL, and the next call overwrites that NUL.
        char uuid[33] = {};
        for (int i = 0; i < 16; ++i)
            std::snprintf(uuid + 2 * i, 3, "%02x", libc.facts.uuid[i]);
        // The image record in a folder of the run's own, removed at exit.
        static std::string folder = (std::filesystem::temp_directory_path() / "bench-symbolication-XXXXXX").string();
        // If the folder cannot be made, recordPath stays empty.
        if (::mkdtemp(folder.data()) == nullptr)
            return libc;
        // The lambda captures nothing and can still reach folder because folder is static.
        std::atexit([] { std::filesystem::remove_all(folder); });
        libc.recordPath = folder + "/images.bbxrecord";
        std::ofstream(libc.recordPath, std::ios::trunc)
            << "{\"load\":{\"path\":\"" << libc.path << "\",\"uuid\":\"" << uuid << "\",\"base\":" << libc.facts.header
            << ",\"size\":" << libc.facts.size << "}}\n";
        return libc;
    }();
    return found;
}

// One report: a new resolver, its image record, every frame.
void BM_SymbolResolver(benchmark::State& state)
{
    const Libc& image = libc();
    std::size_t named = 0;
    for (auto _ : state) {
        // A fresh resolver on each iteration, so every pass pays for loading the record as a new
        // report would.
        BBXSymbolResolver resolver;
        resolver.loadBinaryImagesFromFile(image.recordPath);
        named = 0;
        for (std::uint64_t address : image.addresses)
            named += resolver.frameForAddress(address).has_value();
        benchmark::DoNotOptimize(named);
    }
    // These counters come from the last iteration only.
    state.counters["named"] = static_cast<double>(named);
    state.counters["frames"] = static_cast<double>(image.addresses.size());
}
BENCHMARK(BM_SymbolResolver)->Unit(benchmark::kMillisecond);

// The reference: binutils addr2line -f on the same file and addresses.
void BM_Addr2line(benchmark::State& state)
{
    const Libc& image = libc();
    // All addresses go into one command, so each iteration starts addr2line once. Subtracting bias
    // turns each address into the file's own virtual address.
    std::string command = "addr2line -f -e '" + image.path + "'";
    for (std::uint64_t address : image.addresses) {
        char text[32];
        std::snprintf(text, sizeof text, " 0x%llx", static_cast<unsigned long long>(address - image.bias));
        command += text;
    }
    std::size_t unknown = 0;
    for (auto _ : state) {
        FILE* pipe = ::popen(command.c_str(), "r");
        char line[4096];
        unknown = 0;
        // With -f, addr2line prints two lines per address: the function, then file:line. Even
        // lines are function names, and an unknown one starts with '?'.
        for (int i = 0; pipe && std::fgets(line, sizeof line, pipe); ++i)
            unknown += i % 2 == 0 && line[0] == '?';
        if (pipe)
            ::pclose(pipe);
    }
    // If popen fails, no lines are read, so every frame counts as named.
    state.counters["named"] = static_cast<double>(image.addresses.size() - unknown);
}
BENCHMARK(BM_Addr2line)->Unit(benchmark::kMillisecond);

// The floor: the loader's exports only.
void BM_Dladdr(benchmark::State& state)
{
    const Libc& image = libc();
    std::size_t named = 0;
    for (auto _ : state) {
        named = 0;
        for (std::uint64_t address : image.addresses) {
            Dl_info info;
            // A frame counts as named only when dladdr succeeds and also finds a symbol name.
            named += dladdr(reinterpret_cast<void*>(address), &info) && info.dli_sname;
        }
        benchmark::DoNotOptimize(named);
    }
    state.counters["named"] = static_cast<double>(named);
}
BENCHMARK(BM_Dladdr)->Unit(benchmark::kMillisecond);

} // namespace
