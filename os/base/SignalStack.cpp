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
    stack_t current{};
    // Only the stack this object installed is taken down.
    if (::sigaltstack(nullptr, &current) == 0 &&
        current.ss_sp == static_cast<char*>(mapping_) + pageSize() && (current.ss_flags & SS_ONSTACK) == 0) {
        stack_t disable{};
        disable.ss_flags = SS_DISABLE;
        ::sigaltstack(&disable, nullptr);
        ::munmap(mapping_, pageSize() + kSize);
    }
}

} // namespace os
