#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include "os/process/Debugger.h"
#include "os/process/OwnMemory.h"
#include "tests/support/TracedChild.h"

namespace {

constexpr int kSkipped = 77;

// Two pages, the second made unreadable: a read that reaches into it must
// fail without faulting.
struct HalfReadable {
    HalfReadable()
    {
        page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
        void* mapping = ::mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        bytes = static_cast<char*>(mapping);
        std::memset(bytes, 'r', page);
        ::mprotect(bytes + page, page, PROT_NONE);
    }
    ~HalfReadable() { ::munmap(bytes, 2 * page); }
    std::size_t page;
    char* bytes;
};

using ReadFunction = bool (*)(const void*, void*, std::size_t) noexcept;

// Both roads agree: readable bytes are copied, a range touching the
// unreadable page or null is refused, an empty read succeeds.
void expectCheckedReads(ReadFunction read)
{
    HalfReadable memory;
    char copy[64] = {};
    const char* last = memory.bytes + memory.page - sizeof copy;
    EXPECT_TRUE(read(last, copy, sizeof copy));
    EXPECT_EQ(std::string(copy, sizeof copy), std::string(sizeof copy, 'r'));
    EXPECT_FALSE(read(last + 1, copy, sizeof copy));
    EXPECT_FALSE(read(memory.bytes + memory.page, copy, 1));
    EXPECT_FALSE(read(nullptr, copy, 1));
    EXPECT_TRUE(read(memory.bytes + memory.page, copy, 0));

    // Longer than a pipe chunk.
    std::string large(3 * 4096 + 17, 'x');
    for (std::size_t i = 0; i < large.size(); ++i)
        large[i] = static_cast<char>('a' + i % 26);
    std::string target(large.size(), '\0');
    EXPECT_TRUE(read(large.data(), target.data(), large.size()));
    EXPECT_EQ(target, large);
}

TEST(OwnMemory, ReadsAreCheckedOnBothRoads)
{
    expectCheckedReads(&os::process::readOwnMemory);
    expectCheckedReads(&os::process::readOwnMemoryThroughPipe);
}

// Runs `body` in a child and returns its exit status (kSkipped, or the
// number of failed checks).
template <class Body>
int inChild(Body body)
{
    const pid_t child = ::fork();
    if (child == 0) {
        ::alarm(20); // a hung child ends by itself rather than outliving the test
        ::_exit(body());
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Where seccomp refuses process_vm_readv (as container policies do), reads go
// through the pipe and stay checked.
TEST(OwnMemory, FallsBackToThePipeWhenTheCallIsRefused)
{
    const int status = inChild([] {
        sock_filter filter[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_process_vm_readv, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA)),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        };
        sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
        if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0
            || ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
            return kSkipped;
        int failures = 0;
        char source[] = "kestrin";
        char copy[sizeof source] = {};
        iovec local{copy, sizeof copy};
        iovec remote{source, sizeof source};
        // The filter is in force...
        if (::process_vm_readv(::getpid(), &local, 1, &remote, 1, 0) != -1 || errno != EPERM)
            ++failures;
        // ...and the reads still work, and still refuse what is unreadable.
        if (!os::process::readOwnMemory(source, copy, sizeof source) || std::strcmp(copy, "kestrin") != 0)
            ++failures;
        HalfReadable memory;
        if (os::process::readOwnMemory(memory.bytes + memory.page - 1, copy, 2))
            ++failures;
        return failures;
    });
    if (status == kSkipped)
        GTEST_SKIP() << "seccomp filters are not available here";
    EXPECT_EQ(status, 0);
}

TEST(Debugger, AttachedOnlyWhileTraced)
{
    EXPECT_FALSE(os::process::debuggerAttached());
    const int status = kestrin::testing::runTracedChild([] { return os::process::debuggerAttached() ? 0 : 1; });
    if (status == kestrin::testing::kTracingUnavailable)
        GTEST_SKIP() << "ptrace is not permitted here";
    EXPECT_EQ(status, 0);
}

} // namespace
