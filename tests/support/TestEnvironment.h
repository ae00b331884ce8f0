#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace kestrin::testing {

// Where the test environment points the kits' settings service and
// onboarding ("SettingsEndpoint", "ConfigureEndpoint") and the crash kit's
// reports and beta services ("BlackboxReportsEndpoint",
// "BlackboxBetaEndpoint"): a loopback port that refuses connections. tests/support/with-temporary-home sets the same.
constexpr const char* kRefusedKitServiceURL = "https://127.0.0.1:9";

// Gives the test process a HOME, XDG folders and TMPDIR of its own under a
// fresh temporary folder, removed again at exit (kept when
// KESTRIN_KEEP_TEST_HOME is set), and points the kits' settings service at a
// refusing port. Called by the test mains before any test.
void setUpTestEnvironment();

// The temporary folder that stands for the user's HOME during this test process.
const std::filesystem::path& testHome();

// A new empty folder under the test HOME, for one test's files.
std::filesystem::path makeTemporaryDirectory(const std::string& prefix = "t");

// Makes `path` a sparse file of `size` bytes (64 GiB by default): a file that
// claims a huge size and costs nothing on disk. False when it cannot.
bool makeSparseFile(const std::filesystem::path& path, unsigned long long size = 64ull << 30);

// The repository's top folder (for fixtures committed under tests/).
std::filesystem::path sourceDirectory();

// Sets an environment variable (unsets it for a null value) for one scope.
class ScopedEnvironment {
public:
    ScopedEnvironment(const char* name, const char* value);
    ~ScopedEnvironment();
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    const char* name_;
    std::optional<std::string> previous_;
};

} // namespace kestrin::testing
