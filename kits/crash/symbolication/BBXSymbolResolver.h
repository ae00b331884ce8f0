#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kits/crash/BBXStackFrame.h"
#include "os/base/Value.h"

struct Dwfl;
struct Dwfl_Module;

// Names the addresses of a crashed launch from the images loaded in this
// process. A recorded image ("load" line: "path", "uuid", "base", "size") is
// matched to the image loaded now with the same build id ("uuid" holds its
// first 16 bytes); the address is moved by the difference of the two bases
// and named by libdw from the image's file: its .symtab, else the .symtab of
// its debug file under `<debugRoot>/.build-id/`, else its .dynsym. When the
// file on disk no longer has the image's build id (upgraded while running),
// the loader's dladdr names what the loaded image exports.
//
// Debug files are looked up only under the debug root, by build id, and must
// carry that build id: no debuginfod server is ever asked, whatever
// DEBUGINFOD_URLS says. One resolver serves one report, on one thread.
//
// libdw is loaded at the first file read (`libdwFile`, once per process): the
// application does not link it. Where it cannot be loaded, the log says so
// once and every frame is named as for a file replaced on disk.
class BBXSymbolResolver {
public:
    static constexpr const char* kDefaultDebugRoot = "/usr/lib/debug";
    static constexpr const char* kLibdwFile = "libdw.so.1";

    explicit BBXSymbolResolver(std::string debugRoot = kDefaultDebugRoot, std::string libdwFile = kLibdwFile);
    ~BBXSymbolResolver();
    BBXSymbolResolver(const BBXSymbolResolver&) = delete;
    BBXSymbolResolver& operator=(const BBXSymbolResolver&) = delete;

    // Reads the report's binary-image record. Keeps every "load" with a
    // "base" and a "size"; an "unload" drops the earlier loads at its base
    // (a library closed and another opened at the same address must not
    // name frames from the gone one). False for an empty path or a file
    // with no readable line.
    bool loadBinaryImagesFromFile(const std::string& path);
    const std::vector<os::Value::Dictionary>& binaryImages() const { return binaryImages_; }

    // The first kept image with base <= pc < base + size, or null.
    const os::Value::Dictionary* loadedBinaryImageForPC(std::uint64_t pc) const;

    // Names the frame. A return address (every frame but a thread's first)
    // points after its call, which may lie past its function's end: it is
    // named from the byte before it, its offset counted from the function's
    // start. A thread's first frame is the faulting instruction itself and
    // is named as it is.
    bool updateStackFrame(BBXStackFrame& frame, bool returnAddress = true);
    std::optional<BBXStackFrame> frameForAddress(std::uint64_t address, bool returnAddress = true);

    const std::string& debugRoot() const { return debugRoot_; }

private:
    struct LoadedImage;
    struct Symbol {
        std::string name;
        std::uint64_t start = 0;
    };

    const LoadedImage* loadedImageForUUID(const std::string& uuid);
    std::optional<Symbol> symbolAt(const LoadedImage& image, std::uint64_t address);
    Dwfl_Module* moduleFor(const LoadedImage& image);
    static int findDebuginfo(Dwfl_Module* module, void** userData, const char* moduleName, std::uint64_t base,
                             const char* fileName, const char* debuglinkFile, std::uint32_t debuglinkCrc,
                             char** debuginfoFileName);

    std::string debugRoot_;
    std::string libdwFile_;
    std::vector<os::Value::Dictionary> binaryImages_;
    bool scannedLoadedImages_ = false;
    std::vector<std::unique_ptr<LoadedImage>> loadedImages_;
    std::shared_ptr<const void> callbacks_; // dwfl_'s Dwfl_Callbacks (an unnamed struct: no declaration here)
    Dwfl* dwfl_ = nullptr;
};
