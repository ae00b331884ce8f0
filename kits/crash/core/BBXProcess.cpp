#include "kits/crash/core/BBXProcess.h"

#include <cerrno>
#include <cstring>

#include "kits/crash/core/BBXMemory.h"
#include "kits/crash/core/BBXPointer.h"
#include "kits/crash/core/BBXSDKLog.h"
#include "os/base/QueueLabel.h"
#include "os/process/ProcessStats.h"
#include "os/process/Threads.h"

namespace {

constexpr const char* kRegisterNames[kBBXRegisterCount] = {
    "rax", "rbx", "rcx", "rdx", "rdi", "rsi", "rbp", "rsp", "r8", "r9", "r10",
    "r11", "r12", "r13", "r14", "r15", "rip", "rflags", "cs", "fs", "gs",
};
static_assert(sizeof(BBXThreadState) == kBBXRegisterCount * sizeof(std::uint64_t));

// Infinite recursion: a PC seen this many times in a row is written no more.
constexpr std::uint32_t kRepeatLimit = 10;

std::uint32_t load(const std::uint32_t& word)
{
    return __atomic_load_n(&word, __ATOMIC_SEQ_CST);
}

void store(std::uint32_t& word, std::uint32_t value)
{
    __atomic_store_n(&word, value, __ATOMIC_SEQ_CST);
}

// A NUL-ended copy of a string read through the kernel, whose NUL lies
// within `capacity` bytes: a name of 15 characters, the most a thread name
// holds, ends in the 16th.
bool copyString(const char* source, char* out, std::size_t capacity)
{
    out[0] = '\0';
    const char* checked = nullptr;
    if (!BBXIsValidPointer(source) || !BBXReadString(source, &checked, capacity))
        return false;
    std::size_t length = 0;
    while (length + 1 < capacity && checked[length] != '\0')
        ++length;
    std::memcpy(out, checked, length);
    out[length] = '\0';
    return true;
}

void contextFromRegisters(const std::uint64_t registers[kBBXRegisterCount], BBXThreadContext* out)
{
    std::memset(out, 0, sizeof *out);
    std::memcpy(&out->threadState, registers, sizeof out->threadState);
}

// The recording routine's own frame, as the state of the thread running it:
// rip is its return address, rbp its frame and rsp just above that frame.
// Kept out of line, and the crash path keeps its frame pointers, so the walk
// from here finds the callers.
__attribute__((noinline)) void fakeCurrentThread(BBXThreadContext* out)
{
    BBX_LOG(BBXSDKLogLevelWarn, "WARN  [%s:%d] Faking current thread\n");
    std::memset(out, 0, sizeof *out);
    const auto frame = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    // The caller's registers at the return address: its stack pointer lies
    // past this frame, and its frame pointer is the one this frame saved.
    out->threadState.rip = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
    out->threadState.rbp = *reinterpret_cast<const std::uintptr_t*>(frame);
    out->threadState.rsp = frame + 16;
}

const BBXParkedThread* parkedSlot(const BBXProcessView* view, std::uint32_t index)
{
    const BBXParkedThread& slot = view->state->threads[index];
    if (load(slot.state) != BBXParkParked || slot.generation != view->generation)
        return nullptr;
    return &slot;
}

void writeRegisters(BBXFile* file, const BBXThreadState& state)
{
    std::uint64_t registers[kBBXRegisterCount];
    std::memcpy(registers, &state, sizeof registers);
    BBXFileWriteHashKey(file, "registers");
    BBXFileWriteHashStart(file);
    for (std::size_t i = 0; i < kBBXRegisterCount; ++i)
        BBXFileWriteHashEntryUint64(file, kRegisterNames[i], registers[i]);
    BBXFileWriteHashEnd(file);
}

// `unwind` is shared by the threads' walks: the process is stopped and its
// image table does not change, so what one walk found of the images serves
// the next (`warm`: a walk has initialised it).
void recordThread(const BBXProcessView* view, std::uint32_t index, BBXFile* file, BBXUnwindContext& unwind,
                  bool& warm)
{
    BBX_LOG(BBXSDKLogLevelInfo, "INFO  [%s:%d] recording thread %d data\n", static_cast<int>(index));
    BBXThreadContext context;
    const bool walkable = BBXProcessGetThreadState(view, index, &context);
    BBXFileWriteHashStart(file);
    writeRegisters(file, context.threadState);
    BBXFileWriteHashKey(file, "stacktrace");
    BBXFileWriteArrayStart(file);
    std::uintptr_t repeatedPC = 0;
    std::uint32_t repeatCount = 0;
    BBXWritableContext* writable = gBBXWritableContext;
    // Other threads log meanwhile (a second fault): the level is read and
    // set as the logger reads it, atomically, and set only when it changes.
    const std::int32_t keptLevel = __atomic_load_n(&writable->minimumLogLevel, __ATOMIC_RELAXED);
    const auto setLevel = [writable](std::int32_t level) {
        if (__atomic_load_n(&writable->minimumLogLevel, __ATOMIC_RELAXED) != level)
            __atomic_store_n(&writable->minimumLogLevel, level, __ATOMIC_RELAXED);
    };
    if (walkable && !(warm ? BBXUnwindInitKeepingCaches(&unwind, &context) : BBXUnwindInit(&unwind, &context))) {
        BBX_LOG(BBXSDKLogLevelWarn, "WARN  [%s:%d] unable to init unwind context\n");
    } else if (walkable) {
        warm = true;
        while (BBXUnwindNextFrame(&unwind)) {
            const std::uintptr_t pc = BBXUnwindGetPC(&unwind);
            const std::uint32_t count = BBXUnwindGetRepeatCount(&unwind);
            if (repeatedPC == 0 && count >= kRepeatLimit) {
                BBX_LOG(BBXSDKLogLevelWarn, "WARN  [%s:%d] Possible infinite recursion - suppressing logging\n");
                setLevel(BBXSDKLogLevelWarn);
                repeatedPC = pc;
                continue;
            }
            if (repeatedPC != 0 && pc == repeatedPC) {
                repeatCount = count;
                continue;
            }
            setLevel(keptLevel);
            BBXFileWriteArrayEntryUint64(file, pc);
        }
    }
    BBXFileWriteArrayEnd(file);
    if (view->state->tids[index] == view->crashedThread)
        BBXFileWriteHashEntryBoolean(file, "crashed", true);
    // Its registers and stack are unknown, not zero.
    if (!walkable)
        BBXFileWriteHashEntryBoolean(file, "paused", false);
    if (repeatedPC != 0) {
        BBXFileWriteHashEntryUint64(file, "repeated_pc", repeatedPC);
        BBXFileWriteHashEntryUint64(file, "repeat_count", repeatCount);
    }
    setLevel(keptLevel);
    BBXFileWriteHashEnd(file);
}

} // namespace

void BBXProcessCopyRegisters(const ucontext_t* context, std::uint64_t registers[kBBXRegisterCount])
{
    const greg_t* g = context->uc_mcontext.gregs;
    const int order[] = {REG_RAX, REG_RBX, REG_RCX, REG_RDX, REG_RDI, REG_RSI, REG_RBP, REG_RSP,
                         REG_R8,  REG_R9,  REG_R10, REG_R11, REG_R12, REG_R13, REG_R14, REG_R15,
                         REG_RIP, REG_EFL};
    for (std::size_t i = 0; i < sizeof order / sizeof order[0]; ++i)
        registers[i] = static_cast<std::uint64_t>(g[order[i]]);
    // cs, gs and fs in 16 bits each, from the low end.
    const auto segments = static_cast<std::uint64_t>(g[REG_CSGSFS]);
    registers[18] = segments & 0xffff;
    registers[19] = (segments >> 32) & 0xffff;
    registers[20] = (segments >> 16) & 0xffff;
}

bool BBXProcessCopyCurrentQueueLabel(char out[kBBXQueueLabelSize])
{
    return copyString(os::tRunningQueueLabel, out, kBBXQueueLabelSize);
}

void BBXProcessParkHandler(int, siginfo_t*, void* context)
{
    const int savedErrno = errno;
    BBXCrashState* state = BBXContextCrashState();
    if (!state || !BBXIsValidPointer(context)) {
        errno = savedErrno;
        return;
    }
    __atomic_add_fetch(&state->parkHandlers, 1, __ATOMIC_SEQ_CST);
    const pid_t self = os::process::currentThreadId();
    const std::uint32_t count = load(state->threadCount);
    for (std::uint32_t i = 0; i < count && i < kBBXMaximumThreads; ++i) {
        BBXParkedThread& slot = state->threads[i];
        if (__atomic_load_n(&state->tids[i], __ATOMIC_SEQ_CST) != self || load(slot.state) != BBXParkAsked)
            continue;
        BBXProcessCopyRegisters(static_cast<const ucontext_t*>(context), slot.registers);
        os::process::currentThreadName(slot.name);
        slot.hasQueueLabel = BBXProcessCopyCurrentQueueLabel(slot.queueLabel) ? 1 : 0;
        const std::uint32_t generation = slot.generation;
        // The recorder may have stopped waiting for this thread meanwhile:
        // then it is not parked, and runs on.
        std::uint32_t asked = BBXParkAsked;
        if (!__atomic_compare_exchange_n(&slot.state, &asked, BBXParkParked, false, __ATOMIC_SEQ_CST,
                                         __ATOMIC_SEQ_CST))
            break;
        // The time of the latest park, before the count: the recorder that
        // sees the count sees a time at least as late.
        const std::uint64_t parkedAt = os::process::monotonicNanoseconds();
        for (std::uint64_t latest = __atomic_load_n(&state->lastParkedAt, __ATOMIC_SEQ_CST); latest < parkedAt;) {
            if (__atomic_compare_exchange_n(&state->lastParkedAt, &latest, parkedAt, false, __ATOMIC_SEQ_CST,
                                            __ATOMIC_SEQ_CST))
                break;
        }
        // The last one wakes the recorder; until then it sleeps undisturbed.
        if (__atomic_add_fetch(&state->parkedCount, 1, __ATOMIC_SEQ_CST) >= load(state->parkTarget))
            os::process::futexWakeAll(&state->parkedCount);
        const std::uint64_t deadline = parkedAt + kBBXParkedWaitNanoseconds;
        for (;;) {
            const std::uint32_t resumed = load(state->resumeGeneration);
            if (static_cast<std::int32_t>(resumed - generation) >= 0)
                break;
            const std::uint64_t now = os::process::monotonicNanoseconds();
            if (now >= deadline)
                break;
            os::process::futexWait(&state->resumeGeneration, resumed, deadline - now);
        }
        // Resumed threads wake the others two by two, so that the recorder
        // does not pay for every wake-up while the process is dying.
        os::process::futexWake(&state->resumeGeneration, 2);
        break;
    }
    // A new request waits for the last one out before it fills the slots.
    if (__atomic_sub_fetch(&state->parkHandlers, 1, __ATOMIC_SEQ_CST) == 0)
        os::process::futexWakeAll(&state->parkHandlers);
    errno = savedErrno;
}

bool BBXProcessInit(BBXProcessView* view, pid_t crashedThread, const ucontext_t* crashContext)
{
    BBXCrashState* state = BBXContextCrashState();
    if (!BBXIsValidPointer(view) || !state)
        return false;
    *view = BBXProcessView{};
    view->state = state;
    view->currentThread = os::process::currentThreadId();
    view->crashedThread = crashedThread;
    view->crashContext = BBXIsValidPointer(crashContext) ? crashContext : nullptr;
    // The exception server records for a thread that waits in its signal
    // handler; that thread left its name and label with its request.
    const BBXExceptionRequest& request = state->request;
    if (crashedThread != view->currentThread && load(request.state) == BBXExceptionRequestPosted &&
        request.tid == crashedThread) {
        view->crashedThreadName = request.threadName;
        view->crashedQueueLabel = request.queueLabel;
    }
    // Threads of an earlier request (a record the process went on after)
    // may still be on their way out of the park handler, which reads the
    // slots: they are woken, and the slots filled only once they are out (or
    // after the wait for parking, should one not come out).
    if (load(state->parkHandlers) != 0) {
        os::process::futexWakeAll(&state->resumeGeneration);
        const std::uint64_t deadline = os::process::monotonicNanoseconds() + kBBXParkWaitNanoseconds;
        for (std::uint32_t inside; (inside = load(state->parkHandlers)) != 0;) {
            const std::uint64_t now = os::process::monotonicNanoseconds();
            if (now >= deadline)
                break;
            os::process::futexWait(&state->parkHandlers, inside, deadline - now);
        }
    }
    store(state->threadCount, 0);
    bool truncated = false;
    const long count = os::process::listThreads(state->tids, kBBXMaximumThreads, &truncated);
    if (count < 0) {
        BBX_LOG(BBXSDKLogLevelWarn, "WARN  [%s:%d] Error: unable to get task threads\n");
        return false;
    }
    if (truncated)
        BBX_LOG(BBXSDKLogLevelWarn, "WARN  [%s:%d] More than %u threads: the rest are not recorded\n",
                static_cast<unsigned>(kBBXMaximumThreads));
    view->threadCount = static_cast<std::uint32_t>(count);
    view->generation = __atomic_add_fetch(&state->parkGeneration, 1, __ATOMIC_SEQ_CST);
    store(state->parkedCount, 0);
    __atomic_store_n(&state->lastParkedAt, 0, __ATOMIC_SEQ_CST);
    store(state->parkTarget, UINT32_MAX);
    for (std::uint32_t i = 0; i < view->threadCount; ++i) {
        BBXParkedThread& slot = state->threads[i];
        store(slot.state, BBXParkIdle);
        slot.tid = state->tids[i];
        slot.generation = view->generation;
        slot.hasQueueLabel = 0;
        slot.gone = 0;
        slot.seenReady = 0;
        slot.seenBlocked = 0;
        slot.blockedRunTime = 0;
        slot.name[0] = '\0';
        slot.queueLabel[0] = '\0';
    }
    store(state->threadCount, view->threadCount);
    return true;
}

bool BBXProcessSuspendThreads(BBXProcessView* view)
{
    BBXProcessAskThreadsToPark(view);
    return BBXProcessWaitForParkedThreads(view);
}

void BBXProcessAskThreadsToPark(BBXProcessView* view)
{
    if (!BBXIsValidPointer(view) || !view->state)
        return;
    BBXCrashState* state = view->state;
    const BBXReadOnlyContext* readOnly = gBBXReadOnlyContext;
    const int parkSignal = BBXIsValidPointer(readOnly) ? readOnly->parkSignal : 0;
    bool allAsked = parkSignal != 0;
    std::uint32_t target = 0; // the threads asked
    for (std::uint32_t i = 0; i < view->threadCount; ++i) {
        const pid_t tid = state->tids[i];
        BBXParkedThread& slot = state->threads[i];
        const bool own = tid == view->currentThread || (tid == view->crashedThread && view->crashContext);
        if (own || parkSignal == 0)
            continue;
        store(slot.state, BBXParkAsked);
        const int error = os::process::signalThread(tid, parkSignal);
        if (error == ESRCH) {
            store(slot.state, BBXParkIdle);
            slot.gone = 1; // ended since the list was read: not part of the record
        } else if (error != 0) {
            store(slot.state, BBXParkIdle);
            allAsked = false;
        } else {
            ++target;
        }
    }
    store(state->parkTarget, target);
    view->allAsked = allAsked;
    view->askedAt = os::process::monotonicNanoseconds();
}

bool BBXProcessWaitForParkedThreads(BBXProcessView* view)
{
    if (!BBXIsValidPointer(view) || !view->state)
        return false;
    BBXCrashState* state = view->state;
    const BBXReadOnlyContext* readOnly = gBBXReadOnlyContext;
    const int parkSignal = BBXIsValidPointer(readOnly) ? readOnly->parkSignal : 0;
    // Every thread asked parks on its own time; the last one wakes the
    // recorder, which otherwise looks in every quiet while. Each time none
    // has parked for a whole one, the threads not parked yet are looked at
    // again. One that has ended is not waited for and not written; one that
    // is stopped, or blocks the signal while it sleeps, would never answer and
    // is not waited for; one that blocks it while it runs is only passing
    // through a call that blocks every signal for a moment, and is looked at
    // again until it has run for the blocked while. The slot of a thread not
    // waited for is taken back, so that it does not park should it take the
    // signal later.
    std::uint32_t target = load(state->parkTarget);
    bool allParked = true;
    std::uint64_t now = os::process::monotonicNanoseconds();
    const std::uint64_t deadline = view->askedAt + kBBXParkWaitNanoseconds;
    // The quiet while is one the recorder waits through itself, never the
    // time it spent on other work since it asked: a thread the process has
    // just started runs with every signal blocked until its start opens them,
    // and must be given that while to do so before it is looked at.
    std::uint64_t lastProgress = now;
    // Each look reads the status of every thread not parked yet, which the
    // threads still parking pay for too: the quiet while before the next one
    // doubles, up to the longest.
    std::uint64_t quiet = kBBXParkQuietNanoseconds;
    for (;;) {
        const std::uint32_t parked = load(state->parkedCount);
        if (parked >= target)
            break;
        now = os::process::monotonicNanoseconds();
        if (now >= deadline) {
            allParked = false;
            break;
        }
        const std::uint64_t parkedAt = __atomic_load_n(&state->lastParkedAt, __ATOMIC_SEQ_CST);
        if (parkedAt > lastProgress)
            lastProgress = parkedAt < now ? parkedAt : now;
        // A thread blocking the signal while it runs is waited for until it
        // has run for the blocked while since it was first found so: a
        // loaded machine may leave it without a processor for longer. Where
        // its time cannot be read, or it does not run (it waits in the
        // kernel), until no thread has parked for a while.
        const std::uint64_t latestPark = parkedAt > view->askedAt ? parkedAt : view->askedAt;
        const std::uint64_t sinceLatestPark = now > latestPark ? now - latestPark : 0;
        const auto blockedWhileOver = [&](BBXParkedThread& slot, pid_t tid) {
            std::uint64_t ran = 0;
            if (!os::process::threadRunTime(tid, &ran))
                return sinceLatestPark >= kBBXParkBlockedNanoseconds;
            if (!slot.seenBlocked) {
                slot.seenBlocked = 1;
                slot.blockedRunTime = ran;
            }
            return ran - slot.blockedRunTime >= kBBXParkBlockedNanoseconds ||
                   sinceLatestPark >= kBBXParkBlockedLongestNanoseconds;
        };
        if (now - lastProgress >= quiet) {
            for (std::uint32_t i = 0; i < view->threadCount; ++i) {
                BBXParkedThread& slot = state->threads[i];
                if (load(slot.state) != BBXParkAsked)
                    continue;
                using os::process::SignalReadiness;
                SignalReadiness readiness = SignalReadiness::Gone;
                if (slot.seenReady) {
                    // Found able to take the signal, it takes it the next
                    // time it runs: only whether it has ended is asked, at
                    // the price of a signal that is not sent.
                    if (os::process::signalThread(state->tids[i], 0) != ESRCH)
                        continue;
                } else {
                    readiness = os::process::threadSignalReadiness(state->tids[i], parkSignal);
                    if (readiness == SignalReadiness::Ready)
                        slot.seenReady = 1;
                }
                const bool givenUp =
                    readiness == SignalReadiness::Gone || readiness == SignalReadiness::Stopped ||
                    readiness == SignalReadiness::BlockedAsleep ||
                    (readiness == SignalReadiness::BlockedRunning && blockedWhileOver(slot, state->tids[i]));
                if (!givenUp)
                    continue;
                std::uint32_t asked = BBXParkAsked;
                if (!__atomic_compare_exchange_n(&slot.state, &asked, BBXParkIdle, false, __ATOMIC_SEQ_CST,
                                                 __ATOMIC_SEQ_CST))
                    continue; // it parked meanwhile
                --target;
                if (readiness == SignalReadiness::Gone) {
                    slot.gone = 1; // ended since the list was read: not part of the record
                } else {
                    BBX_LOG(BBXSDKLogLevelWarn, "WARN  [%s:%d] Thread %d cannot be parked\n",
                            static_cast<int>(state->tids[i]));
                    allParked = false;
                }
            }
            store(state->parkTarget, target);
            // The next look after another quiet while.
            lastProgress = now;
            quiet = quiet * 2 < kBBXParkLongestQuietNanoseconds ? quiet * 2 : kBBXParkLongestQuietNanoseconds;
            continue;
        }
        const std::uint64_t until = lastProgress + quiet;
        os::process::futexWait(&state->parkedCount, parked, (until < deadline ? until : deadline) - now);
    }
    // A thread not waited for may have ended since (one on its way out
    // blocks every signal and may sleep on a lock): it is not written.
    for (std::uint32_t i = 0; i < view->threadCount; ++i) {
        BBXParkedThread& slot = state->threads[i];
        if (slot.gone || load(slot.state) == BBXParkParked || state->tids[i] == view->currentThread)
            continue;
        if (os::process::threadSignalReadiness(state->tids[i], parkSignal) == os::process::SignalReadiness::Gone)
            slot.gone = 1;
    }
    return view->allAsked && allParked;
}

bool BBXProcessResumeThreads(BBXProcessView* view)
{
    if (!BBXIsValidPointer(view) || !view->state)
        return false;
    __atomic_store_n(&view->state->resumeGeneration, view->generation, __ATOMIC_SEQ_CST);
    // The first two; each thread resumed wakes two more.
    os::process::futexWake(&view->state->resumeGeneration, 2);
    return true;
}

bool BBXProcessGetThreadState(const BBXProcessView* view, std::uint32_t index, BBXThreadContext* out)
{
    if (!BBXIsValidPointer(out)) {
        BBX_LOG(BBXSDKLogLevelError, "ERROR [%s:%d] invalid context supplied\n");
        return false;
    }
    const pid_t tid = view->state->tids[index];
    if (tid == view->crashedThread && view->crashContext) {
        std::uint64_t registers[kBBXRegisterCount];
        BBXProcessCopyRegisters(view->crashContext, registers);
        contextFromRegisters(registers, out);
        return true;
    }
    if (tid == view->currentThread) {
        fakeCurrentThread(out);
        return true;
    }
    if (const BBXParkedThread* slot = parkedSlot(view, index)) {
        contextFromRegisters(slot->registers, out);
        return true;
    }
    BBX_LOG(BBXSDKLogLevelError, "ERROR [%s:%d] failed to get thread state\n");
    std::memset(out, 0, sizeof *out);
    std::uint64_t sp = 0;
    std::uint64_t pc = 0;
    if (os::process::blockedThreadPointers(tid, &sp, &pc)) {
        out->threadState.rsp = sp;
        out->threadState.rip = pc;
    }
    return false;
}

void BBXProcessRecordAllThreads(const BBXProcessView* view, BBXFile* file)
{
    BBXFileWriteSectionStart(file, "threads");
    BBXFileWriteArrayStart(file);
    BBXUnwindContext unwind;
    bool warm = false;
    for (std::uint32_t i = 0; i < view->threadCount; ++i) {
        if (!view->state->threads[i].gone)
            recordThread(view, i, file, unwind, warm);
    }
    BBXFileWriteArrayEnd(file);
    BBXFileWriteSectionEnd(file);
    BBX_LOG(BBXSDKLogLevelInfo, "INFO  [%s:%d] completed recording all thread data\n");
}

void BBXProcessRecordThreadNames(const BBXProcessView* view, BBXFile* file)
{
    BBXFileWriteSectionStart(file, "thread_names");
    BBXFileWriteArrayStart(file);
    for (std::uint32_t i = 0; i < view->threadCount; ++i) {
        if (view->state->threads[i].gone)
            continue;
        const pid_t tid = view->state->tids[i];
        char name[64] = "";
        if (tid == view->currentThread)
            os::process::currentThreadName(name);
        else if (tid == view->crashedThread && view->crashedThreadName)
            copyString(view->crashedThreadName, name, kBBXThreadNameSize);
        else if (const BBXParkedThread* slot = parkedSlot(view, i))
            copyString(slot->name, name, kBBXThreadNameSize);
        else
            os::process::threadNameOf(tid, name, sizeof name);
        BBXFileWriteArrayEntryString(file, name);
    }
    BBXFileWriteArrayEnd(file);
    BBXFileWriteSectionEnd(file);
}

void BBXProcessRecordDispatchQueueNames(const BBXProcessView* view, BBXFile* file)
{
    BBXFileWriteSectionStart(file, "dispatch_queue_names");
    BBXFileWriteArrayStart(file);
    for (std::uint32_t i = 0; i < view->threadCount; ++i) {
        if (view->state->threads[i].gone)
            continue;
        const pid_t tid = view->state->tids[i];
        char label[kBBXQueueLabelSize] = "";
        if (tid == view->currentThread) {
            BBXProcessCopyCurrentQueueLabel(label);
        } else if (tid == view->crashedThread && view->crashedQueueLabel) {
            copyString(view->crashedQueueLabel, label, sizeof label);
        } else if (const BBXParkedThread* slot = parkedSlot(view, i)) {
            if (slot->hasQueueLabel)
                copyString(slot->queueLabel, label, sizeof label);
        } else {
            BBX_LOG(BBXSDKLogLevelWarn, "WARN  [%s:%d] unable to get thread info\n");
            BBXFileWriteArrayEntryString(file, nullptr);
            continue;
        }
        BBXFileWriteArrayEntryString(file, label);
    }
    BBXFileWriteArrayEnd(file);
    BBXFileWriteSectionEnd(file);
}

void BBXProcessReadFigures(BBXProcessView* view)
{
    if (!BBXIsValidPointer(view))
        return;
    BBXProcessFigures& figures = view->figures;
    figures = BBXProcessFigures{};
    figures.read = true;
    figures.haveMemory = os::process::hostMemory(&figures.memory);
    const BBXReadOnlyContext* readOnly = gBBXReadOnlyContext;
    const std::uint64_t pageSize = BBXIsValidPointer(readOnly) && readOnly->pageSize ? readOnly->pageSize : 4096;
    figures.haveUsage = figures.haveMemory && os::process::taskUsage(&figures.usage, pageSize);
    figures.haveStorage = BBXIsValidPointer(readOnly) &&
                          os::process::fileSystemSpace(readOnly->cachesDirectory, &figures.freeBytes, &figures.totalBytes);
}

void BBXProcessRecordStats(BBXProcessView* view, BBXFile* file)
{
    if (!view->figures.read)
        BBXProcessReadFigures(view);
    const BBXProcessFigures& figures = view->figures;
    if (!figures.haveMemory) {
        BBX_LOG(BBXSDKLogLevelWarn, "WARN  [%s:%d] Failed to get vm statistics\n");
        BBX_LOG(BBXSDKLogLevelWarn, "WARN  [%s:%d] Unable to get process memory usage\n");
        return;
    }
    if (!figures.haveUsage) {
        BBX_LOG(BBXSDKLogLevelWarn, "WARN  [%s:%d] Failed to get task info\n");
        BBX_LOG(BBXSDKLogLevelWarn, "WARN  [%s:%d] Unable to get process stats\n");
        return;
    }
    const os::process::HostMemory& memory = figures.memory;
    const os::process::TaskUsage& usage = figures.usage;
    BBXFileWriteSectionStart(file, "process_stats");
    BBXFileWriteHashStart(file);
    BBXFileWriteHashEntryUint64(file, "active", memory.active);
    BBXFileWriteHashEntryUint64(file, "inactive", memory.inactive);
    BBXFileWriteHashEntryUint64(file, "wired", memory.wired);
    BBXFileWriteHashEntryUint64(file, "freeMem", memory.free);
    BBXFileWriteHashEntryUint64(file, "free_mem", memory.free);
    BBXFileWriteHashEntryUint64(file, "virtual", usage.virtualSize);
    BBXFileWriteHashEntryUint64(file, "resident", usage.residentSize);
    BBXFileWriteHashEntryUint64(file, "user_time", usage.userMicroseconds);
    BBXFileWriteHashEntryUint64(file, "sys_time", usage.systemMicroseconds);
    BBXFileWriteHashEnd(file);
    BBXFileWriteSectionEnd(file);
}

void BBXProcessRecordRuntimeInfo(const BBXProcessView*, BBXFile* file)
{
    // No message-sending runtime and no crash annotations on this system.
    BBXFileWriteSectionStart(file, "runtime");
    BBXFileWriteHashStart(file);
    BBXFileWriteHashEntryString(file, "objc_selector", "");
    BBXFileWriteHashKey(file, "crash_info_entries");
    BBXFileWriteArrayStart(file);
    BBXFileWriteArrayEnd(file);
    BBXFileWriteHashEnd(file);
    BBXFileWriteSectionEnd(file);
}

void BBXHostRecordStorage(BBXProcessView* view, BBXFile* file)
{
    if (!view->figures.read)
        BBXProcessReadFigures(view);
    const BBXProcessFigures& figures = view->figures;
    BBXFileWriteSectionStart(file, "storage");
    BBXFileWriteHashStart(file);
    if (figures.haveStorage) {
        BBXFileWriteHashEntryUint64(file, "free", figures.freeBytes);
        BBXFileWriteHashEntryUint64(file, "total", figures.totalBytes);
    }
    BBXFileWriteHashEnd(file);
    BBXFileWriteSectionEnd(file);
}
