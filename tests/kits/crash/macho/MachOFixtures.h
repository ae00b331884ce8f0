#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "os/base/Files.h"
#include "os/base/Value.h"
#include "tests/support/TestEnvironment.h"

// The committed fixtures of tests/fixtures/macho and the facts that the LLVM
// tools printed about each when make-fixtures built it.
namespace kestrin::testing::macho {

inline std::filesystem::path fixture(const std::string& name) {
    return sourceDirectory() / "tests" / "fixtures" / "macho" / name;
}

// "<name>.json": {"fat", "slices": [{"architecture", "cputype", "cpusubtype",
// "capabilities", "offset", "size", "ncmds", "uuid", "versionMin",
// "buildVersion", "encrypted", "dylibs", "segments", "sections"}]}.
inline os::Value facts(const std::string& name) {
    os::Result<std::string> text = os::files::readTextFile(fixture(name + ".json"));
    EXPECT_TRUE(text.ok()) << name;
    if (!text)
        return {};
    os::Result<os::Value> value = os::Value::fromJSON(*text);
    EXPECT_TRUE(value.ok()) << name;
    return value ? *value : os::Value();
}

inline std::string text(const os::Value& value) {
    return value.stringValue();
}

inline uint64_t number(const os::Value& value) {
    return static_cast<uint64_t>(value.integerValue());
}

// The versions a reader must report: the version-minimum command's, and only
// without one LC_BUILD_VERSION's.
struct ExpectedVersions {
    std::string minimumOS;
    std::string sdk;
};
inline ExpectedVersions expectedVersions(const os::Value& slice) {
    if (!slice["versionMin"].isNull())
        return {text(slice["versionMin"]["version"]), text(slice["versionMin"]["sdk"])};
    if (!slice["buildVersion"].isNull())
        return {text(slice["buildVersion"]["minos"]), text(slice["buildVersion"]["sdk"])};
    return {"0.0.0", "0.0.0"};
}

inline std::vector<std::string> strings(const os::Value& array) {
    std::vector<std::string> result;
    for (std::size_t i = 0; i < array.count(); ++i)
        result.push_back(text(array[i]));
    return result;
}

// Well-formed fixtures with facts, and the malformed ones.
inline const std::vector<std::string> kFixtures = {
    "hello", "libshape.dylib", "modern", "universal", "libunwind-modes.dylib",
    "i386", "ppc", "ppc64", "encrypted", "legacy",
};
inline const std::vector<std::string> kMalformed = {
    "too-short", "header-only", "truncated-commands", "cmdsize-zero", "cmdsize-four",
    "ncmds-past-sizeofcmds", "ncmds-huge", "sizeofcmds-past-end", "command-past-sizeofcmds",
    "fat-count-huge", "fat-offset-past-end", "fat-size-past-end", "fat-offset-wraps",
    "fat-truncated", "fat-slice-truncated", "Hello.class",
};

} // namespace kestrin::testing::macho
