#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <sys/mman.h>

#include "os/base/DispatchGroup.h"
#include "os/base/DispatchQueue.h"
#include "os/base/ExceptionReport.h"
#include "os/base/QueueLabel.h"
#include "os/base/SignalStack.h"
#include "os/base/UserDefaults.h"
#include "tests/support/LogCapture.h"

namespace {

os::ReportedException lastReported;

void recordingReporter(const os::ReportedException& exception)
{
    lastReported = exception;
}

// Without "NSApplicationCrashOnExceptions" the default only logs; a reporter
// put in the slot gets the exception, and the slot hands back the one it
// replaced (the default again for null).
TEST(ExceptionReport, TheSlotHoldsOneReporterAndTheDefaultLogs)
{
    ASSERT_FALSE(os::UserDefaults::standard().boolForKey("NSApplicationCrashOnExceptions"));
    {
        kestrin::testing::LogCapture log;
        os::reportException({"NameError", "no such name", {}});
        EXPECT_TRUE(log.contains("Uncaught exception NameError: no such name"));
    }
    EXPECT_EQ(os::exchangeExceptionReporter(recordingReporter), &os::defaultExceptionReporter);
    os::reportException({"Other", "reason", {0x10}});
    EXPECT_EQ(lastReported.name, "Other");
    EXPECT_EQ(lastReported.returnAddresses.size(), 1u);
    EXPECT_EQ(os::exchangeExceptionReporter(nullptr), &recordingReporter);
    EXPECT_EQ(os::exchangeExceptionReporter(nullptr), &os::defaultExceptionReporter);
}

// The running queue's label is what a crash report reads for each thread:
// the innermost queue's, restored when a nested sync ends, null outside.
TEST(QueueLabel, FollowsTheQueueTheThreadRuns)
{
    EXPECT_EQ(os::tRunningQueueLabel, nullptr);
    os::SerialQueue outer("com.example.outer");
    os::SerialQueue inner("com.example.inner");
    std::string seenOuter;
    std::string seenInner;
    std::string seenAfter;
    outer.sync([&] {
        seenOuter = os::tRunningQueueLabel ? os::tRunningQueueLabel : "(null)";
        inner.sync([&] { seenInner = os::tRunningQueueLabel ? os::tRunningQueueLabel : "(null)"; });
        seenAfter = os::tRunningQueueLabel ? os::tRunningQueueLabel : "(null)";
    });
    EXPECT_EQ(seenOuter, "com.example.outer");
    EXPECT_EQ(seenInner, "com.example.inner");
    EXPECT_EQ(seenAfter, "com.example.outer");
    EXPECT_EQ(os::tRunningQueueLabel, nullptr);
}

stack_t currentSignalStack()
{
    stack_t stack{};
    ::sigaltstack(nullptr, &stack);
    return stack;
}

// Every pool worker has an alternate signal stack (its own, or one a
// sanitizer's runtime gave every thread); a thread that has one already keeps
// it, and one made here goes with its owner.
TEST(SignalStack, PoolWorkersHaveTheirOwnAndExistingOnesStay)
{
    std::promise<stack_t> first;
    std::promise<stack_t> second;
    os::DispatchGroup group;
    group.async(os::DispatchQueue::global(), [&] { first.set_value(currentSignalStack()); });
    group.wait();
    const stack_t worker = first.get_future().get();
    EXPECT_EQ(worker.ss_flags & SS_DISABLE, 0);

    std::thread([&] {
        stack_t none{};
        none.ss_flags = SS_DISABLE;
        ::sigaltstack(&none, nullptr); // whatever a sanitizer installed
        EXPECT_NE(currentSignalStack().ss_flags & SS_DISABLE, 0);
        {
            const os::SignalStack own;
            EXPECT_TRUE(own.installed());
            const stack_t installed = currentSignalStack();
            EXPECT_EQ(installed.ss_size, os::SignalStack::kSize);
            const os::SignalStack again;
            EXPECT_FALSE(again.installed()) << "a thread keeps the stack it has";
            EXPECT_EQ(currentSignalStack().ss_sp, installed.ss_sp);
        }
        second.set_value(currentSignalStack());
    }).join();
    EXPECT_NE(second.get_future().get().ss_flags & SS_DISABLE, 0);
}

// Whether any page of [address, address + size) is mapped no more.
bool unmapped(const void* address, std::size_t size)
{
    std::vector<unsigned char> pages(size / 4096 + 1);
    return ::mincore(const_cast<void*>(address), size, pages.data()) != 0 && errno == ENOMEM;
}

// The stack goes with its owner whatever the thread did with its alternate
// stack meanwhile; one the thread put in its place stays.
TEST(SignalStack, EndsWithItsOwnerWhateverTheThreadDidWithIt)
{
    enum class Then { Kept, Replaced, Disabled };
    for (const Then then : {Then::Kept, Then::Replaced, Then::Disabled}) {
        SCOPED_TRACE(static_cast<int>(then));
        std::thread([then] {
            stack_t none{};
            none.ss_flags = SS_DISABLE;
            ::sigaltstack(&none, nullptr); // whatever a sanitizer installed
            std::vector<char> own(64 * 1024);
            void* ours = nullptr;
            {
                const os::SignalStack stack;
                ASSERT_TRUE(stack.installed());
                ours = currentSignalStack().ss_sp;
                stack_t replacement{};
                replacement.ss_sp = own.data();
                replacement.ss_size = own.size();
                if (then == Then::Replaced) {
                    ASSERT_EQ(::sigaltstack(&replacement, nullptr), 0);
                }
                if (then == Then::Disabled) {
                    ASSERT_EQ(::sigaltstack(&none, nullptr), 0);
                }
            }
            EXPECT_TRUE(unmapped(ours, os::SignalStack::kSize));
            const stack_t after = currentSignalStack();
            if (then == Then::Replaced) {
                EXPECT_EQ(after.ss_sp, own.data());
                EXPECT_EQ(after.ss_flags & SS_DISABLE, 0);
            } else {
                EXPECT_NE(after.ss_flags & SS_DISABLE, 0);
            }
            ::sigaltstack(&none, nullptr);
        }).join();
    }
}

} // namespace
