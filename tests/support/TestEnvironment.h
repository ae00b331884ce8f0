#pragma once

#include <filesystem>
#include <string>

namespace kestrin::testing {

// Gives the test process a HOME, XDG folders and TMPDIR of its own under a
// fresh temporary folder, removed again at exit (kept when
// KESTRIN_KEEP_TEST_HOME is set). Called by the test mains before any test.
void setUpTestEnvironment();

// The temporary folder that stands for the user's HOME during this test process.
const std::filesystem::path& testHome();

// A new empty folder under the test HOME, for one test's files.
std::filesystem::path makeTemporaryDirectory(const std::string& prefix = "t");

// The repository's top folder (for fixtures committed under tests/).
std::filesystem::path sourceDirectory();

} // namespace kestrin::testing
