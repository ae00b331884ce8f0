/*
 * Maps a recorded address to a symbol in this process: the record's binary images give the image
 * and its recorded base, the image's UUID finds the same image among those loaded here, and the
 * address is rebased onto it. Names come from libdw, loaded on demand through a function table,
 * reading the image's file when its build id matches the loaded one and a separate debug file
 * under debugRoot found by build id; otherwise from dladdr. Loaded images are scanned once per
 * resolver, and each is reported to the shared Dwfl session at most once, with the outcome cached
 * in its entry.
 */
#include "kits/crash/symbolication/BBXSymbolResolver.h"

#include <algorithm>
#include <cstring>
#include <dlfcn.h>
#include <elfutils/libdwelf.h>
#include <elfutils/libdwfl.h>
#include <fcntl.h>
#include <filesystem>
#include <libelf.h>
#include <link.h>
#include <map>
#include <mutex>
#include <unistd.h>

#include "kits/crash/BBXInternalReport.h"
#include "os/base/Log.h"
#include "os/base/SharedLibrary.h"
#include "os/process/LinkMap.h"

struct BBXSymbolResolver::LoadedImage {
    std::string uuid; // 32 lowercase hex digits, as the record writes them
    std::string path; // the file to read; empty when there is none (the vDSO)
    // The image's address in this process that the recorded base is rebased onto.
    std::uint64_t header = 0;
    // The dlpi_addr bias the module is reported to libdw with, so libdw takes addresses of this
    // process.
    std::uint64_t loadBias = 0;
    bool fileMatches = false;
    // Set on the first moduleFor call for the image, whether or not a module resulted, so a
    // failing image is never retried.
    bool reported = false;
    Dwfl_Module* module = nullptr;
};

namespace {

// libdw (elfutils), loaded at the first report to name: most launches find
// none, and the application never maps libdw, libelf and their compression
// libraries for them. The functions we call, typed as the headers declare them.
struct Libdw {
    decltype(&::elf_version) elf_version;
    decltype(&::elf_begin) elf_begin;
    decltype(&::elf_end) elf_end;
    decltype(&::dwelf_elf_gnu_build_id) dwelf_elf_gnu_build_id;
    decltype(&::dwfl_begin) dwfl_begin;
    decltype(&::dwfl_end) dwfl_end;
    decltype(&::dwfl_report_begin_add) dwfl_report_begin_add;
    decltype(&::dwfl_report_elf) dwfl_report_elf;
    decltype(&::dwfl_report_end) dwfl_report_end;
    decltype(&::dwfl_module_info) dwfl_module_info;
    decltype(&::dwfl_module_build_id) dwfl_module_build_id;
    decltype(&::dwfl_module_addrinfo) dwfl_module_addrinfo;
    decltype(&::dwfl_offline_section_address) dwfl_offline_section_address;
};

// Binds every entry of the table from the shared library; any missing symbol fails the whole load
// with the error bind recorded, so a returned table has no null entry.
os::Result<Libdw> loadLibdw(const std::string& file)
{
    os::Result<os::SharedLibrary> library = os::SharedLibrary::open(file);
    if (!library)
        return library.error();
    Libdw table{};
    std::optional<os::Error> missing;
    const auto bind = [&](auto& slot, const char* name) { library->bind(slot, name, missing); };
    bind(table.elf_version, "elf_version");
    bind(table.elf_begin, "elf_begin");
    bind(table.elf_end, "elf_end");
    bind(table.dwelf_elf_gnu_build_id, "dwelf_elf_gnu_build_id");
    bind(table.dwfl_begin, "dwfl_begin");
    bind(table.dwfl_end, "dwfl_end");
    bind(table.dwfl_report_begin_add, "dwfl_report_begin_add");
    bind(table.dwfl_report_elf, "dwfl_report_elf");
    bind(table.dwfl_report_end, "dwfl_report_end");
    bind(table.dwfl_module_info, "dwfl_module_info");
    bind(table.dwfl_module_build_id, "dwfl_module_build_id");
    bind(table.dwfl_module_addrinfo, "dwfl_module_addrinfo");
    bind(table.dwfl_offline_section_address, "dwfl_offline_section_address");
    if (missing)
        return *missing;
    return table;
}

// The table of `file`, loaded once per process and file whichever thread
// asks first; null, and logged once, when it cannot be loaded.
const Libdw* libdw(const std::string& file)
{
    // The map is keyed by library file and guarded by one mutex, so concurrent resolvers on
    // different threads load each file once.
    static std::mutex mutex;
    static std::map<std::string, std::optional<Libdw>> loaded;
    std::lock_guard lock(mutex);
    if (auto found = loaded.find(file); found != loaded.end())
        return found->second ? &*found->second : nullptr;
    os::Result<Libdw> table = loadLibdw(file);
    if (!table)
        os::log("[Blackbox:Crash:SymbolResolver] frames are named from the loader's exports alone: " +
                table.error().localizedDescription());
    // A failed load is stored as an empty optional, so later calls return null at once without
    // reloading or logging again.
    std::optional<Libdw>& slot = loaded[file];
    if (table)
        slot = *table;
    return slot ? &*slot : nullptr;
}

std::string hex(const std::uint8_t* bytes, std::size_t count)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (std::size_t i = 0; i < count; ++i) {
        // Two digits per byte, high nibble first: 0x3a becomes "3a".
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 0xf];
    }
    return text;
}

// The record's form of a build id: its first 16 bytes, zero-padded.
std::string uuidOfBuildId(const void* bytes, std::size_t count)
{
    std::uint8_t uuid[16] = {};
    // Longer ids are cut and shorter ones padded: a 20-byte id keeps its first 16 bytes, an 8-byte
    // id gets 8 zero bytes, in both cases 32 hex digits.
    std::memcpy(uuid, bytes, std::min(count, sizeof uuid));
    return hex(uuid, sizeof uuid);
}

// The build id of the ELF file at `fd`, in the record's form; empty without one.
std::string fileUUID(const Libdw& dw, int fd)
{
    // libelf refuses to open descriptors until elf_version has been set.
    dw.elf_version(EV_CURRENT);
    Elf* elf = dw.elf_begin(fd, ELF_C_READ_MMAP, nullptr);
    if (!elf)
        return {};
    const void* bytes = nullptr;
    const ssize_t count = dw.dwelf_elf_gnu_build_id(elf, &bytes);
    std::string uuid = count > 0 ? uuidOfBuildId(bytes, static_cast<std::size_t>(count)) : std::string();
    // The build id bytes point into the Elf handle's memory, so they are copied into the string
    // before the handle is ended.
    dw.elf_end(elf);
    return uuid;
}

// Modules are reported with their already open file, so there is nothing to look for here; -1
// reports that no file was found.
int noElfFound(Dwfl_Module*, void**, const char*, Dwarf_Addr, char**, Elf**)
{
    return -1;
}

std::optional<std::uint64_t> number(const os::Value& value)
{
    if (!value.isNumber())
        return std::nullopt;
    // Real values are truncated to an integer; every other number is taken as an integer value.
    if (const double* real = value.asReal())
        return static_cast<std::uint64_t>(*real);
    return static_cast<std::uint64_t>(value.integerValue());
}

} // namespace

BBXSymbolResolver::BBXSymbolResolver(std::string debugRoot, std::string libdwFile)
    : debugRoot_(std::move(debugRoot)), libdwFile_(std::move(libdwFile))
{
}

BBXSymbolResolver::~BBXSymbolResolver()
{
    // dwfl_ exists only if the table loaded, so the lookup is not null here; callbacks_ is a
    // member released after this body, so the callbacks outlive the session.
    if (dwfl_)
        libdw(libdwFile_)->dwfl_end(dwfl_);
}

bool BBXSymbolResolver::loadBinaryImagesFromFile(const std::string& path)
{
    if (path.empty())
        return false;
    const auto lines = BBXInternalReport::readCLSFileAtPath(path);
    if (!lines) {
        os::log("[Blackbox:Crash:SymbolResolver] failed to read binary image file " + path);
        return false;
    }
    // Earlier images are dropped only once the file has been read, so a failed read leaves the
    // previous list in place.
    binaryImages_.clear();
    for (const os::Value& line : *lines) {
        if (const os::Value::Dictionary* load = line["load"].asDictionary()) {
            // Only images with numeric base and size are kept, which lets the sort and the lookup
            // dereference number() without a check.
            if (number((*load)["base"]) && number((*load)["size"]))
                binaryImages_.push_back(*load);
        } else if (const os::Value::Dictionary* unload = line["unload"].asDictionary()) {
            const auto base = number((*unload)["base"]);
            if (!base)
                continue;
            // An unload removes every kept image with that base, later loads at the same base stay
            // until their own unload.
            std::erase_if(binaryImages_, [&](const os::Value::Dictionary& image) {
                return number(image["base"]) == base;
            });
        }
    }
    // stable_sort keeps images with an equal base in load order, so the lookup returns the
    // earliest loaded one among them.
    std::stable_sort(binaryImages_.begin(), binaryImages_.end(), [](const auto& a, const auto& b) {
        return *number(a["base"]) < *number(b["base"]);
    });
    return true;
}

const os::Value::Dictionary* BBXSymbolResolver::loadedBinaryImageForPC(std::uint64_t pc) const
{
    for (const os::Value::Dictionary& image : binaryImages_) {
        const std::uint64_t base = *number(image["base"]);
        const std::uint64_t size = *number(image["size"]);
        // Written as a difference so base plus size cannot overflow: with base 0x1000 and size
        // 0x200, 0x11ff matches and 0x1200 does not; a size of 0 never matches.
        if (base <= pc && pc - base < size)
            return &image;
    }
    return nullptr;
}

const BBXSymbolResolver::LoadedImage* BBXSymbolResolver::loadedImageForUUID(const std::string& uuid)
{
    if (!scannedLoadedImages_) {
        // Set before the scan, so a scan that finds nothing is not repeated on later lookups.
        scannedLoadedImages_ = true;
        dl_iterate_phdr(
            [](dl_phdr_info* info, std::size_t, void* data) -> int {
                auto* images = static_cast<std::vector<std::unique_ptr<LoadedImage>>*>(data);
                const auto elf = os::process::ElfImage::fromLoaded(info->dlpi_addr, info->dlpi_phdr, info->dlpi_phnum);
                os::process::ImageFacts facts;
                // Objects whose headers yield no image facts are skipped; returning 0 keeps the
                // iteration going.
                if (!elf || !os::process::imageFacts(*elf, &facts))
                    return 0;
                auto image = std::make_unique<LoadedImage>();
                image->uuid = hex(facts.uuid, sizeof facts.uuid);
                image->header = facts.header;
                image->loadBias = info->dlpi_addr;
                const char* name = info->dlpi_name;
                // An empty name on the first object visited is the main program, read through
                // /proc/self/exe; empty names later on get no file.
                if (!name || !*name)
                    image->path = images->empty() ? "/proc/self/exe" : "";
                else if (name[0] == '/')
                    image->path = name;
                // Relative names leave path empty, so moduleFor opens no file for them and
                // symbolAt uses dladdr.
                images->push_back(std::move(image));
                return 0;
            },
            &loadedImages_);
    }
    // A linear scan in load order: with duplicate UUIDs the first object loaded wins.
    for (const auto& image : loadedImages_) {
        if (image->uuid == uuid)
            return image.get();
    }
    return nullptr;
}

Dwfl_Module* BBXSymbolResolver::moduleFor(const LoadedImage& constImage)
{
    // The cached state lives in entries owned by loadedImages_, so writing through the cast
    // changes the resolver's own storage.
    auto& image = const_cast<LoadedImage&>(constImage);
    if (image.reported)
        return image.module;
    image.reported = true;
    if (image.path.empty())
        return nullptr;
    const Libdw* dw = libdw(libdwFile_);
    if (dw == nullptr)
        return nullptr;
    const int fd = ::open(image.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    // A file replaced on disk since it was loaded has another build id; reading it would name the
    // wrong code, so its descriptor is closed and dladdr is used instead.
    image.fileMatches = fileUUID(*dw, fd) == image.uuid;
    if (!image.fileMatches) {
        ::close(fd);
        return nullptr;
    }
    if (!dwfl_) {
        // The callbacks are held in callbacks_ because libdw keeps the pointer for the whole
        // session; the session is created once and shared by every image.
        auto callbacks = std::make_shared<const Dwfl_Callbacks>(Dwfl_Callbacks{
            .find_elf = noElfFound,
            .find_debuginfo = findDebuginfo,
            .section_address = dw->dwfl_offline_section_address,
            .debuginfo_path = nullptr,
        });
        callbacks_ = callbacks;
        dwfl_ = dw->dwfl_begin(callbacks.get());
        if (!dwfl_) {
            ::close(fd);
            return nullptr;
        }
    }
    // begin_add keeps the modules already reported, so each new image joins those of earlier
    // calls.
    dw->dwfl_report_begin_add(dwfl_);
    // The descriptor is libdw's from here, whether or not the report succeeds.
    Dwfl_Module* module =
        dw->dwfl_report_elf(dwfl_, image.path.c_str(), image.path.c_str(), fd, image.loadBias, false);
    dw->dwfl_report_end(dwfl_, nullptr, nullptr);
    if (module) {
        void** userData = nullptr;
        dw->dwfl_module_info(module, &userData, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
        // The module's user data points back at this resolver so findDebuginfo, a static callback,
        // can read its debugRoot and libdw file.
        if (userData)
            *userData = this;
    }
    // A null module is cached too, and reported is already set, so a failed report is not
    // repeated.
    image.module = module;
    return module;
}

int BBXSymbolResolver::findDebuginfo(Dwfl_Module* module, void** userData, const char*, std::uint64_t,
                                     const char*, const char*, std::uint32_t, char** debuginfoFileName)
{
    const auto* resolver = userData ? static_cast<const BBXSymbolResolver*>(*userData) : nullptr;
    if (!resolver || resolver->debugRoot_.empty())
        return -1;
    const Libdw& dw = *libdw(resolver->libdwFile_); // loaded: it calls us
    const unsigned char* bits = nullptr;
    GElf_Addr vaddr = 0;
    const int count = dw.dwfl_module_build_id(module, &bits, &vaddr);
    // At least two bytes are needed for the directory and file parts of the path.
    if (count < 2)
        return -1;
    const std::string id = hex(bits, static_cast<std::size_t>(count));
    // Uses the full build id, not the 16-byte record form: an id "ab12cd..." gives
    // debugRoot/.build-id/ab/12cd....debug.
    const std::string path = resolver->debugRoot_ + "/.build-id/" + id.substr(0, 2) + "/" + id.substr(2) + ".debug";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    dw.elf_version(EV_CURRENT);
    Elf* elf = dw.elf_begin(fd, ELF_C_READ_MMAP, nullptr);
    bool matches = false;
    if (elf) {
        const void* found = nullptr;
        const ssize_t foundCount = dw.dwelf_elf_gnu_build_id(elf, &found);
        // The debug file is accepted only if its own build id has the same length and bytes as the
        // module's.
        matches = foundCount == count && std::memcmp(found, bits, static_cast<std::size_t>(count)) == 0;
        dw.elf_end(elf);
    }
    if (!matches) {
        ::close(fd);
        return -1;
    }
    if (debuginfoFileName)
        *debuginfoFileName = strdup(path.c_str());
    return fd;
}

std::optional<BBXSymbolResolver::Symbol> BBXSymbolResolver::symbolAt(const LoadedImage& image, std::uint64_t address)
{
    if (Dwfl_Module* module = moduleFor(image)) {
        GElf_Off offset = 0;
        GElf_Sym symbol;
        const char* name =
            libdw(libdwFile_)->dwfl_module_addrinfo(module, address, &offset, &symbol, nullptr, nullptr, nullptr);
        if (!name)
            return std::nullopt;
        // The start of the symbol is the looked-up address minus libdw's offset into it; when a
        // module exists but has no symbol there, dladdr is not tried.
        return Symbol{name, address - offset};
    }
    // No file with the image's build id to read (replaced on disk while
    // loaded, or the vDSO): what the loader knows of its exports.
    Dl_info info;
    // dladdr looks the address up in this process; without a symbol address there is no start to
    // measure the offset from.
    if (!dladdr(reinterpret_cast<void*>(address), &info) || !info.dli_saddr)
        return std::nullopt;
    return Symbol{info.dli_sname ? info.dli_sname : "", reinterpret_cast<std::uint64_t>(info.dli_saddr)};
}

bool BBXSymbolResolver::updateStackFrame(BBXStackFrame& frame, bool returnAddress)
{
    if (frame.address == 0)
        return false;
    // The recorded image that holds the address gives the base and UUID that tie the frame to an
    // image loaded here.
    const os::Value::Dictionary* recorded = loadedBinaryImageForPC(frame.address);
    if (!recorded)
        return false;
    const os::Value& uuid = (*recorded)["uuid"];
    if (!uuid.isString())
        return false;
    const LoadedImage* image = loadedImageForUUID(*uuid.asString());
    if (!image)
        return false;
    // Rebases onto this process: recorded base 0x7f0000, local header 0x550000 and frame address
    // 0x7f1234 give 0x551234.
    const std::uint64_t local = frame.address - *number((*recorded)["base"]) + image->header;
    // A return address is named by its call instruction, the byte before it:
    // a call to a function that does not return is a function's last
    // instruction, and its return address lies past that function's end (in
    // the padding, or at the next function's start).
    const auto symbol = symbolAt(*image, returnAddress && local > 0 ? local - 1 : local);
    if (!symbol)
        return false;
    // A symbol without a name, as dladdr may give, leaves any earlier name on the frame.
    if (!symbol->name.empty()) {
        frame.symbol = symbol->name;
        frame.rawSymbol = symbol->name;
    }
    // The offset is measured from the unadjusted address, so a return address keeps its full
    // distance: start 0x551200 and local 0x551234 give 0x34.
    if (local > symbol->start)
        frame.offset = local - symbol->start;
    if (const os::Value& path = (*recorded)["path"]; path.isString())
        frame.library = std::filesystem::path(*path.asString()).filename().string();
    return true;
}

std::optional<BBXStackFrame> BBXSymbolResolver::frameForAddress(std::uint64_t address, bool returnAddress)
{
    // A new frame carries only the address, so the result holds exactly what updateStackFrame
    // filled in.
    BBXStackFrame frame = BBXStackFrame::stackFrameWithAddress(address);
    if (!updateStackFrame(frame, returnAddress))
        return std::nullopt;
    return frame;
}
