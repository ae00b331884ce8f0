#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <QCoreApplication>
#include <QElapsedTimer>

#include "os/desktop/UrlHandOver.h"
#include "tests/support/LogCapture.h"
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

    // A URL that cannot travel as one line is not sent, and the sender is
    // told, with the reason in the log; the others go all the same.
    kestrin::testing::LogCapture log;
    auto third = secondInstance(path, {"vrln-auth://a\n@b", "vrln-auth://c@d"});
    EXPECT_EQ(await(third), std::pair(Role::Secondary, false));
    ASSERT_TRUE(spinUntil([&] { return received.size() == 4; }));
    EXPECT_EQ(received[3], "vrln-auth://c@d");
    EXPECT_TRUE(log.contains("URL not handed over: it holds a line break"));

    auto tooLong = secondInstance(path, {"vrln-d://" + std::string(UrlHandOver::kMaximumUrlLength, 'p')});
    EXPECT_EQ(await(tooLong), std::pair(Role::Secondary, false));
    EXPECT_TRUE(log.contains("URL not handed over: it has 65545 bytes, more than the 65536 a URL may have"));
    spinUntil([] { return false; }, 200);
    EXPECT_EQ(received.size(), 4u);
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

TEST(UrlHandOver, OfInstancesStartedAtOnceExactlyOneListens)
{
    // Each instance lives on a thread of its own, as in a process of its own,
    // and stays until all have decided.
    const std::filesystem::path path = socketPath();
    constexpr int kInstances = 6;
    std::promise<void> go;
    std::promise<void> finish;
    const std::shared_future<void> start = go.get_future().share();
    const std::shared_future<void> end = finish.get_future().share();
    std::vector<std::promise<Role>> decided(kInstances);
    std::vector<std::future<void>> threads;
    for (auto& role : decided)
        threads.push_back(std::async(std::launch::async, [&path, &role, start, end] {
            UrlHandOver instance(path);
            start.wait();
            role.set_value(instance.becomePrimary());
            end.wait();
        }));
    go.set_value();
    int primaries = 0;
    int secondaries = 0;
    for (auto& role : decided) {
        const Role r = role.get_future().get();
        primaries += r == Role::Primary;
        secondaries += r == Role::Secondary;
    }
    finish.set_value();
    for (auto& thread : threads)
        thread.get();
    EXPECT_EQ(primaries, 1);
    EXPECT_EQ(secondaries, kInstances - 1);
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

// A raw client of the socket: writes `bytes`, then waits up to `waitMs` for
// the reply and answers it (empty when none came before the other side closed
// or the time ran out). It closes without ending the message.
std::future<std::string> rawClient(const std::filesystem::path& path, std::string bytes, int waitMs = 2000)
{
    return std::async(std::launch::async, [path, bytes = std::move(bytes), waitMs] {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
        std::string reply;
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
            for (std::size_t sent = 0; sent < bytes.size();) {
                const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
                if (n <= 0)
                    break;
                sent += static_cast<std::size_t>(n);
            }
            timeval timeout{waitMs / 1000, (waitMs % 1000) * 1000};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
            char buffer[64];
            for (ssize_t n; (n = ::recv(fd, buffer, sizeof(buffer), 0)) > 0;)
                reply.append(buffer, static_cast<std::size_t>(n));
        }
        ::close(fd);
        return reply;
    });
}

TEST(UrlHandOver, TheUrlsOfTheCommandLineAndOfTheSocketMeetOneCheck)
{
    UrlHandOver primary(socketPath());
    ASSERT_EQ(primary.becomePrimary(), Role::Primary);
    std::vector<std::string> received;
    primary.setUrlHandler([&](const std::string& url) { received.push_back(url); });
    kestrin::testing::LogCapture log;

    const struct {
        std::string url;
        const char* reason;
    } refused[] = {
        {"", "it is empty"},
        {"vrln-auth://a\n@b", "it holds a line break"},
        {"vrln-auth://a\r@b", "it holds a line break"},
        {"vrln-auth://a@" + std::string(120 * 1024, 't') + "\n", "it has 122895 bytes, more than the 65536 a URL may have"},
    };
    for (const auto& c : refused) {
        EXPECT_FALSE(primary.enqueue(c.url)) << c.reason;
        EXPECT_TRUE(log.contains(std::string("URL refused: ") + c.reason)) << c.reason;
    }
    EXPECT_TRUE(primary.enqueue(std::string("vrln-d://") + std::string(UrlHandOver::kMaximumUrlLength - 9, 'p')));

    // A client of the socket that is not ours may send a carriage return
    // inside a line: that URL is left out, the rest of its message taken.
    auto raw = rawClient(primary.socketPath(), "vrln-auth://cr\r@line\nvrln-auth://after@it\n\n");
    EXPECT_EQ(await(raw), "ok\n");
    ASSERT_TRUE(spinUntil([&] { return received.size() == 2; }));
    EXPECT_EQ(received[0].size(), UrlHandOver::kMaximumUrlLength);
    EXPECT_EQ(received[1], "vrln-auth://after@it");
}

TEST(UrlHandOver, TakesOnlyWholeMessagesAndIsNotHeldUpByBadClients)
{
    UrlHandOver primary(socketPath());
    ASSERT_EQ(primary.becomePrimary(), Role::Primary);
    std::vector<std::string> received;
    primary.setUrlHandler([&](const std::string& url) { received.push_back(url); });

    // A client that connects and never writes, one that stops in the middle
    // of its message, one whose line is longer than a URL may be, and one that
    // sends a flood of lines: none is confirmed and none delivers anything.
    auto idle = rawClient(primary.socketPath(), "", 300);
    auto partial = rawClient(primary.socketPath(), "vrln-auth://half@message\n", 300);
    auto longLine = rawClient(primary.socketPath(), std::string(UrlHandOver::kMaximumUrlLength + 1, 'x') + "\n\n");
    std::string flood;
    while (flood.size() <= 16 * UrlHandOver::kMaximumUrlLength)
        flood += "vrln-auth://flood@line\n";
    auto flooding = rawClient(primary.socketPath(), flood + "\n");

    // Meanwhile a proper sender is served.
    auto second = secondInstance(primary.socketPath(), {"vrln-auth://good@one"});
    EXPECT_EQ(await(second), std::pair(Role::Secondary, true));
    for (auto* client : {&idle, &partial, &longLine, &flooding})
        EXPECT_EQ(await(*client), "");
    ASSERT_TRUE(spinUntil([&] { return !received.empty(); }));
    QCoreApplication::processEvents();
    ASSERT_EQ(received.size(), 1u); // (not the whole list: it may be huge)
    EXPECT_EQ(received[0], "vrln-auth://good@one");
}

TEST(UrlHandOver, AnInstanceThatEndsRemovesItsSocketOnlyUnderTheLock)
{
    // An instance that ends while another one is deciding must not remove the
    // socket that the other one may just have made: it waits for the lock.
    const std::filesystem::path path = socketPath();
    std::promise<void> listening;
    std::promise<void> end;
    auto ending = std::async(std::launch::async, [&] {
        UrlHandOver instance(path);
        EXPECT_EQ(instance.becomePrimary(), Role::Primary);
        listening.set_value();
        end.get_future().wait(); // then ends, while another process holds the lock
    });
    listening.get_future().wait();
    const int lock = ::open((path.string() + ".lock").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(::flock(lock, LOCK_EX), 0);
    end.set_value();
    EXPECT_EQ(ending.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    EXPECT_TRUE(std::filesystem::exists(path));
    ::close(lock);
    ending.get();
    EXPECT_FALSE(std::filesystem::exists(path));
}

} // namespace
