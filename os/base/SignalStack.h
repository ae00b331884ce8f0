#pragma once

#include <cstddef>

namespace os {

// An alternate signal stack for the calling thread, for its lifetime, so that
// a stack overflow on it can still run a signal handler. The stack is mapped
// with a guard page below it; a thread that already has one keeps it. Make it
// on the thread itself (the alternate stack is a per-thread setting) and end
// it there: the stack is unmapped then, whether it is still the thread's
// alternate stack (which is disabled first) or the thread has put one of its
// own in its place or disabled it meanwhile.
class SignalStack {
public:
    static constexpr std::size_t kSize = 64 * 1024;

    SignalStack();
    ~SignalStack();
    SignalStack(const SignalStack&) = delete;
    SignalStack& operator=(const SignalStack&) = delete;

    bool installed() const { return mapping_ != nullptr; }

private:
    void* mapping_ = nullptr;
};

} // namespace os
