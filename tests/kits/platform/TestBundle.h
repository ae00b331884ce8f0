#pragma once

#include <filesystem>
#include <string>

#include "os/base/Files.h"
#include "os/base/Value.h"
#include "tests/support/TestEnvironment.h"

namespace kestrin::testing {

// A folder holding an Info.plist with the given entries, for an os::Bundle.
inline std::filesystem::path makeBundle(const os::Value::Dictionary& info)
{
    const std::filesystem::path folder = makeTemporaryDirectory("bundle");
    const auto xml = os::Value(info).toXMLPropertyList();
    if (xml)
        (void)os::files::writeAtomically(folder / "Info.plist", xml.value());
    return folder;
}

} // namespace kestrin::testing
