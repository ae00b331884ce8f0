/*
 * Reads the images loaded in this process from the os image walk and shapes them into TestImage
 * entries, which both fillImageTable and findTestImage take from a fresh walk on each call.
 * fillImageTable copies them into the writable context's binary image table, and commandOutput
 * collects what a shell command prints.
 */
#include "tests/kits/crash/unwind/UnwindTestImages.h"

#include <cstdio>
#include <filesystem>

#include "os/process/LoadedImages.h"

namespace kestrin::testing {

std::vector<TestImage> loadedTestImages()
{
    std::vector<TestImage> images;
    os::process::forEachLoadedImage([&images](const os::process::LoadedImage& loaded) {
        const os::process::ElfImage& image = loaded.image;
        TestImage entry;
        // An image with an empty path is the main executable, named through /proc/self/exe.
        entry.path = loaded.path[0] != '\0' ? std::string(loaded.path)
                                             : std::filesystem::read_symlink("/proc/self/exe").string();
        entry.bias = image.loadBias();
        const auto range = image.loadedRange();
        for (std::size_t i = 0; i < image.programHeaderCount(); ++i) {
            const auto segment = image.programHeader(i);
            // The base is the load segment at file offset 0, where the ELF header lies; without
            // one the base stays 0 and the image is dropped below.
            if (segment && segment->p_type == PT_LOAD && segment->p_offset == 0) {
                entry.base = entry.bias + segment->p_vaddr;
                break;
            }
        }
        // range.end is in the image's own addresses, so the base is unbiased first: bias
        // 0x7f0000000000, p_vaddr 0, end 0x5000 gives size 0x5000.
        entry.size = range.end - (entry.base - entry.bias);
        if (const auto header = image.ehFrameHeader()) {
            // The header's addresses are relative to the image; adding the bias makes them
            // absolute.
            entry.ehFrameHeader = entry.bias + header->address;
            entry.ehFrame = entry.bias + header->ehFrameAddress;
        }
        if (entry.base != 0)
            images.push_back(entry);
        return true;
    });
    return images;
}

std::size_t fillImageTable(BBXWritableContext& writable)
{
    const std::vector<TestImage> images = loadedTestImages();
    std::size_t count = 0;
    for (const TestImage& image : images) {
        // Images past the table's capacity are left out, and the count returned holds only those
        // written.
        if (count == kBBXBinaryImageTableSize)
            break;
        BBXBinaryImageTableEntry& entry = writable.binaryImages[count++];
        entry.size = image.size;
        entry.ehFrame = image.ehFrame;
        entry.unwindInfo = image.ehFrameHeader;
        entry.crashInfo = 0;
        entry.base = image.base;
    }
    return count;
}

TestImage findTestImage(const std::string& suffix)
{
    for (const TestImage& image : loadedTestImages()) {
        if (image.path.size() >= suffix.size()
            && image.path.compare(image.path.size() - suffix.size(), suffix.size(), suffix) == 0)
            return image;
    }
    return {};
}

std::string commandOutput(const std::string& command)
{
    std::string output;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return output;
    char buffer[65536];
    std::size_t got = 0;
    // Output is read until end of file; the command's exit status is not reported.
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        output.append(buffer, got);
    ::pclose(pipe);
    return output;
}

} // namespace kestrin::testing
