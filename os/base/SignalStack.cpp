#include "os/base/SignalStack.h"

#include <csignal>

#include <sys/mman.h>
#include <unistd.h>

namespace os {
namespace {

std::size_t pageSize()
{
    const long size = ::sysconf(_SC_PAGESIZE);
    return size > 0 ? static_cast<std::size_t>(size) : 4096;
}

} // namespace

SignalStack::SignalStack()
{
    stack_t current{};
    if (::sigaltstack(nullptr, &current) != 0 || (current.ss_flags & SS_DISABLE) == 0)
        return;
    const std::size_t guard = pageSize();
    void* mapping = ::mmap(nullptr, guard + kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (mapping == MAP_FAILED)
        return;
    // The lowest page stays inaccessible: a handler overrunning the stack
    // faults instead of writing over whatever lies below.
    ::mprotect(mapping, guard, PROT_NONE);
    stack_t stack{};
    stack.ss_sp = static_cast<char*>(mapping) + guard;
    stack.ss_size = kSize;
    stack.ss_flags = 0;
    if (::sigaltstack(&stack, nullptr) != 0) {
        ::munmap(mapping, guard + kSize);
        return;
    }
    mapping_ = mapping;
}

SignalStack::~SignalStack()
{
    if (!mapping_)
        return;
    const std::size_t guard = pageSize();
    const auto* begin = static_cast<const char*>(mapping_);
    const auto* end = begin + guard + kSize;
    stack_t current{};
    if (::sigaltstack(nullptr, &current) != 0)
        return;
    const auto* installed = static_cast<const char*>(current.ss_sp);
    const bool ours = (current.ss_flags & SS_DISABLE) == 0 && installed >= begin && installed < end;
    if (ours) {
        // A handler still running on it keeps it: it cannot be taken down
        // under that handler's feet.
        if ((current.ss_flags & SS_ONSTACK) != 0)
            return;
        stack_t disable{};
        disable.ss_flags = SS_DISABLE;
        if (::sigaltstack(&disable, nullptr) != 0)
            return;
    }
    // Ours is the thread's alternate stack no more (disabled above, or
    // replaced or disabled by the thread itself): no signal runs on it, and
    // a stack the thread put in its place stays.
    ::munmap(mapping_, guard + kSize);
}

} // namespace os
