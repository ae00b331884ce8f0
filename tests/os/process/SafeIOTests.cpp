/*
 * Tests os::process::writeAll and readFully over pipes. It covers a one-megabyte transfer through
 * a reader thread, a short read that stops at end of file, a read from a closed descriptor and a
 * write to a pipe with no reader.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include "os/process/SafeIO.h"

namespace {

// A pipe larger than its kernel buffer forces partial writes, so the loops
// must resume where the kernel stopped.
TEST(SafeIO, WritesAndReadsThroughPartialTransfers)
{
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const std::string payload(1 << 20, 'k');

    std::string received(payload.size(), '\0');
    long got = 0;
    // The reader runs on its own thread because the writer blocks once the pipe's buffer is full,
    // and it can only go on while someone drains it.
    std::thread reader([&] { got = os::process::readFully(fds[0], received.data(), received.size()); });
    EXPECT_TRUE(os::process::writeAll(fds[1], payload.data(), payload.size()));
    ::close(fds[1]);
    reader.join();
    ::close(fds[0]);

    EXPECT_EQ(got, static_cast<long>(payload.size()));
    EXPECT_EQ(received, payload);
}

TEST(SafeIO, StopsAtEndOfFileAndReportsErrors)
{
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ASSERT_TRUE(os::process::writeAll(fds[1], "abc", 3));
    ::close(fds[1]);
    char buffer[16];
    EXPECT_EQ(os::process::readFully(fds[0], buffer, sizeof buffer), 3);
    ::close(fds[0]);

    // fds[0] was closed just above, so the read fails and readFully reports -1.
    EXPECT_EQ(os::process::readFully(fds[0], buffer, sizeof buffer), -1);
    // With SIGPIPE ignored, a write to a pipe whose read end is closed fails with EPIPE instead of
    // killing the test process, so writeAll can return false.
    std::signal(SIGPIPE, SIG_IGN);
    int closed[2];
    ASSERT_EQ(::pipe(closed), 0);
    ::close(closed[0]);
    EXPECT_FALSE(os::process::writeAll(closed[1], "x", 1));
    ::close(closed[1]);
}

} // namespace
