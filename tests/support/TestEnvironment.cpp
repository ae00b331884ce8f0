#include "tests/support/TestEnvironment.h"

#include <cstdlib>
#include <stdexcept>
#include <system_error>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrin::testing {
namespace {

std::filesystem::path& homeStorage()
{
    static std::filesystem::path home;
    return home;
}

void removeHomeAtExit()
{
    if (std::getenv("KESTRIN_KEEP_TEST_HOME") != nullptr)
        return;
    std::error_code ignored;
    std::filesystem::remove_all(homeStorage(), ignored);
}

std::filesystem::path makeFolder(const std::filesystem::path& path, mode_t mode)
{
    std::filesystem::create_directories(path);
    ::chmod(path.c_str(), mode);
    return path;
}

} // namespace

void setUpTestEnvironment()
{
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/kestrin-test-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("cannot create the test HOME under " + pattern);
    homeStorage() = pattern;
    std::atexit(removeHomeAtExit);

    const auto& home = homeStorage();
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", makeFolder(home / ".config", 0700).c_str(), 1);
    ::setenv("XDG_DATA_HOME", makeFolder(home / ".local/share", 0700).c_str(), 1);
    ::setenv("XDG_CACHE_HOME", makeFolder(home / ".cache", 0700).c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", makeFolder(home / "run", 0700).c_str(), 1);
    ::setenv("TMPDIR", makeFolder(home / "tmp", 0700).c_str(), 1);
    // Sounds never try JACK. Where no other audio output opens, GStreamer's
    // automatic output opens a JACK client, whose library keeps a lock in a
    // machine-wide shared-memory database: a process killed while holding it
    // (a test at its time-out) hangs every later JACK client on the machine,
    // and with it every test that plays a sound. Tests and the application
    // they start inherit this.
    ::setenv("GST_PLUGIN_FEATURE_RANK", "jackaudiosink:NONE,jackaudiosrc:NONE", 1);
    // The analytics kit's events go to a local port nobody listens on unless
    // a test names its stand-in: no test ever reaches the built-in host.
    ::setenv("TallyEndpoint", "http://127.0.0.1:9", 1);
    // The kits' settings service and onboarding: a loopback port nothing
    // listens on, so an application a test starts never reaches the real
    // service. A test that wants them sets its stand-in's address.
    ::setenv("SettingsEndpoint", kRefusedKitServiceURL, 1);
    ::setenv("ConfigureEndpoint", kRefusedKitServiceURL, 1);
    // The crash kit's reports and beta services, likewise.
    ::setenv("BlackboxReportsEndpoint", kRefusedKitServiceURL, 1);
    ::setenv("BlackboxBetaEndpoint", kRefusedKitServiceURL, 1);
}

const std::filesystem::path& testHome()
{
    return homeStorage();
}

std::filesystem::path makeTemporaryDirectory(const std::string& prefix)
{
    std::string pattern = (homeStorage() / "tmp" / (prefix + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("cannot create " + pattern);
    return pattern;
}

bool makeSparseFile(const std::filesystem::path& path, unsigned long long size)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    const bool made = ::ftruncate(fd, static_cast<off_t>(size)) == 0;
    return ::close(fd) == 0 && made;
}

std::filesystem::path sourceDirectory()
{
    return KESTRIN_SOURCE_DIR;
}

ScopedEnvironment::ScopedEnvironment(const char* name, const char* value) : name_(name)
{
    if (const char* old = std::getenv(name))
        previous_ = old;
    if (value != nullptr)
        ::setenv(name, value, 1);
    else
        ::unsetenv(name);
}

ScopedEnvironment::~ScopedEnvironment()
{
    if (previous_)
        ::setenv(name_, previous_->c_str(), 1);
    else
        ::unsetenv(name_);
}

} // namespace kestrin::testing
