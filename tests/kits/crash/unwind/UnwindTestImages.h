#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kits/crash/core/BBXContext.h"

namespace kestrin::testing {

// One image loaded in this process, as the image table describes it.
struct TestImage {
    std::string path; // the file
    std::uintptr_t base = 0; // the ELF header
    std::uintptr_t bias = 0;
    std::uintptr_t size = 0;
    std::uintptr_t ehFrame = 0;
    std::uintptr_t ehFrameHeader = 0;
};

// Every image loaded now (the vDSO included), main executable first.
std::vector<TestImage> loadedTestImages();

// Fills the writable context's image table with the loaded images; returns
// how many entries it holds.
std::size_t fillImageTable(BBXWritableContext& writable);

// The loaded image whose path ends in `suffix` ("" for the main
// executable); base 0 when none.
TestImage findTestImage(const std::string& suffix);

// What a shell command writes to its standard output.
std::string commandOutput(const std::string& command);

} // namespace kestrin::testing
