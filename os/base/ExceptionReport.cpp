#include "os/base/ExceptionReport.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <typeinfo>

#include <dlfcn.h>
#include <execinfo.h>

#include "os/base/Log.h"
#include "os/base/UserDefaults.h"

namespace os {
namespace {

std::atomic<ExceptionReporter> gReporter{defaultExceptionReporter};
std::atomic<bool> gApplicationPresent{false};

} // namespace

void defaultExceptionReporter(const ReportedException& exception)
{
    log("Uncaught exception " + exception.name + ": " + exception.reason);
    if (UserDefaults::standard().boolForKey("NSApplicationCrashOnExceptions"))
        std::abort();
}

ExceptionReporter exchangeExceptionReporter(ExceptionReporter reporter)
{
    return gReporter.exchange(reporter != nullptr ? reporter : defaultExceptionReporter);
}

void reportException(const ReportedException& exception)
{
    gReporter.load()(exception);
}

void setApplicationPresent(bool present)
{
    gApplicationPresent = present;
}

bool applicationPresent()
{
    return gApplicationPresent;
}

namespace {

// The call stacks of a thread's latest throws, by the thrown object and its
// type, in a ring: nothing is allocated at the throw (std::bad_alloc is
// thrown too). An entry dies with its object: the allocator hands a freed
// exception's address to the next exception of its size, so an object made
// at an address takes the entries of that address out of the ring, whether
// it is then thrown (noted anew) or made into an exception_ptr without a
// throw (not noted at all).
constexpr int kThrowSites = 4;
constexpr int kThrowFrames = 64;

struct ThrowSite {
    const void* object = nullptr;
    const std::type_info* type = nullptr;
    int first = 0; // the thrower's frame: those before it are the throw's own
    int count = 0;
    void* frames[kThrowFrames + 4];
};

thread_local ThrowSite tThrowSites[kThrowSites];
thread_local unsigned tNextThrowSite = 0;

using Throw = void (*)(void*, void*, void (*)(void*));
using Allocate = void* (*)(std::size_t);

// The definitions these stand before: the C++ runtime's, or a sanitizer's.
Throw nextThrow()
{
    static const Throw next = reinterpret_cast<Throw>(::dlsym(RTLD_NEXT, "__cxa_throw"));
    return next;
}

Allocate nextAllocate()
{
    static const Allocate next = reinterpret_cast<Allocate>(::dlsym(RTLD_NEXT, "__cxa_allocate_exception"));
    return next;
}

// The thrown object an exception_ptr holds (its one member in libstdc++).
const void* thrownObject(const std::exception_ptr& exception)
{
    static_assert(sizeof(std::exception_ptr) == sizeof(void*));
    const void* object = nullptr;
    std::memcpy(&object, static_cast<const void*>(&exception), sizeof object);
    return object;
}

void forgetThrowsOf(const void* object)
{
    for (ThrowSite& site : tThrowSites) {
        if (site.object == object)
            site.object = nullptr;
    }
}

} // namespace

std::vector<std::uintptr_t> thrownReturnAddresses(const std::exception_ptr& exception)
{
    const void* object = exception ? thrownObject(exception) : nullptr;
    if (!object)
        return {};
    const std::type_info* type = exception.__cxa_exception_type();
    // Newest first: the latest throw of an object is the one it carries.
    for (unsigned back = 1; back <= kThrowSites; ++back) {
        const ThrowSite& site = tThrowSites[(tNextThrowSite - back) % kThrowSites];
        if (site.object != object || !type || !site.type || *site.type != *type)
            continue;
        std::vector<std::uintptr_t> addresses;
        for (int i = site.first; i < site.count; ++i)
            addresses.push_back(reinterpret_cast<std::uintptr_t>(site.frames[i]));
        return addresses;
    }
    return {};
}

} // namespace os

extern "C" void* __cxa_allocate_exception(std::size_t size) noexcept
{
    const os::Allocate next = os::nextAllocate();
    if (!next)
        std::abort();
    void* object = next(size);
    os::forgetThrowsOf(object);
    return object;
}

// The compiler's own declaration types the thrown type's information as void*.
extern "C" [[noreturn]] void __cxa_throw(void* object, void* type, void (*destructor)(void*))
{
    os::ThrowSite& site = os::tThrowSites[os::tNextThrowSite++ % os::kThrowSites];
    site.object = nullptr;
    site.type = static_cast<const std::type_info*>(type);
    site.count = ::backtrace(site.frames, os::kThrowFrames + 4);
    // The stack from the thrower on: past this function's frame, and past a
    // sanitizer's where it stands between backtrace and us.
    void* const thrower = __builtin_return_address(0);
    site.first = site.count > 0 ? 1 : 0;
    for (int i = 0; i < site.count && i < 4; ++i) {
        if (site.frames[i] == thrower) {
            site.first = i;
            break;
        }
    }
    site.object = object;
    const os::Throw next = os::nextThrow();
    if (!next)
        std::abort();
    next(object, type, destructor);
    __builtin_unreachable();
}
