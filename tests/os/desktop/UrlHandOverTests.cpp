#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <QCoreApplication>
#include <QElapsedTimer>

#include "os/desktop/UrlHandOver.h"
#include "tests/support/TestEnvironment.h"
#include "tests/support/QtEventually.h"

namespace {

using os::desktop::UrlHandOver;
using Role = UrlHandOver::Role;

using kestrin::testing::spinUntil;

std::filesystem::path socketPath()
{
    return kestrin::testing::makeTemporaryDirectory("run") / "kestrin" / "url-handover";
}

// A second process, played by a thread: its own hand-over object, blocking
// calls and no event loop.
std::future<std::pair<Role, bool>> secondInstance(const std::filesystem::path& path, std::vector<std::string> urls)
{
    return std::async(std::launch::async, [path, urls] {
        UrlHandOver second(path);
        const Role role = second.becomePrimary();
        const bool sent = role == Role::Secondary && second.send(urls);
        return std::pair(role, sent);
    });
}

// Waits for `future` while the main thread's event loop runs for the primary.
template <class T>
T await(std::future<T>& future)
{
    EXPECT_TRUE(spinUntil([&] { return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    return future.get();
}

TEST(UrlHandOver, TheFirstInstanceListensAndALaterOneHandsItsUrlsOver)
{
    const std::filesystem::path path = socketPath();
    UrlHandOver primary(path);
    ASSERT_EQ(primary.becomePrimary(), Role::Primary);
    struct stat folder {};
    ASSERT_EQ(::stat(path.parent_path().c_str(), &folder), 0);
    EXPECT_EQ(folder.st_mode & 07777, 0700u);

    std::vector<std::string> received;
    primary.setUrlHandler([&](const std::string& url) { received.push_back(url); });
    auto second = secondInstance(path, {"vrln-auth://a@b", "vrln-d:///x y/z.plist", std::string(1000, 'u')});
    EXPECT_EQ(await(second), std::pair(Role::Secondary, true));
    ASSERT_TRUE(spinUntil([&] { return received.size() == 3; }));
    EXPECT_EQ(received[0], "vrln-auth://a@b");
    EXPECT_EQ(received[1], "vrln-d:///x y/z.plist");
    EXPECT_EQ(received[2].size(), 1000u);

    // A URL that cannot travel as one line is not sent; the others are.
    auto third = secondInstance(path, {"vrln-auth://a\n@b", "vrln-auth://c@d"});
    EXPECT_EQ(await(third), std::pair(Role::Secondary, true));
    ASSERT_TRUE(spinUntil([&] { return received.size() == 4; }));
    EXPECT_EQ(received[3], "vrln-auth://c@d");
}

TEST(UrlHandOver, UrlsWaitForTheHandlerAndArriveFromTheEventLoop)
{
    UrlHandOver primary(socketPath());
    ASSERT_EQ(primary.becomePrimary(), Role::Primary);
    primary.enqueue("vrln-auth://early@one");
    auto second = secondInstance(primary.socketPath(), {"vrln-auth://early@two"});
    EXPECT_EQ(await(second).second, true);

    std::vector<std::string> received;
    primary.setUrlHandler([&](const std::string& url) { received.push_back(url); });
    EXPECT_TRUE(received.empty()) << "not from inside setUrlHandler";
    ASSERT_TRUE(spinUntil([&] { return received.size() == 2; }));
    EXPECT_EQ(received, (std::vector<std::string>{"vrln-auth://early@one", "vrln-auth://early@two"}));
}

TEST(UrlHandOver, ASocketLeftByADeadInstanceIsTakenOver)
{
    const std::filesystem::path path = socketPath();
    {
        UrlHandOver gone(path);
        ASSERT_EQ(gone.becomePrimary(), Role::Primary);
    }
    // As a crash leaves it: the socket file without a listener.
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << "";
    UrlHandOver next(path);
    EXPECT_EQ(next.becomePrimary(), Role::Primary);
    auto second = secondInstance(path, {"vrln-auth://x@y"});
    EXPECT_EQ(await(second).first, Role::Secondary);
}

TEST(UrlHandOver, RefusesAFolderThatIsNotPrivateToTheUser)
{
    const std::filesystem::path elsewhere = kestrin::testing::makeTemporaryDirectory("elsewhere");
    const std::filesystem::path link = kestrin::testing::makeTemporaryDirectory("run") / "kestrin";
    std::filesystem::create_directory_symlink(elsewhere, link);
    UrlHandOver handOver(link / "url-handover");
    EXPECT_EQ(handOver.becomePrimary(), Role::Alone);

    // A folder of ours with a loose mode is tightened.
    const std::filesystem::path loose = kestrin::testing::makeTemporaryDirectory("loose");
    ::chmod(loose.c_str(), 0777);
    UrlHandOver tightened(loose / "url-handover");
    EXPECT_EQ(tightened.becomePrimary(), Role::Primary);
    struct stat folder {};
    ASSERT_EQ(::stat(loose.c_str(), &folder), 0);
    EXPECT_EQ(folder.st_mode & 07777, 0700u);
}

} // namespace
