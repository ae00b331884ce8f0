/*
 * Keeps every registered kit descriptor in one process-wide list, searched by name under a mutex.
 */
#include "kits/platform/TRSKit.h"

#include <deque>
#include <mutex>

namespace {

struct Registry {
    std::mutex mutex;
    std::deque<TRSKitClass> classes; // a deque keeps references stable
};

Registry& registry()
{
    // Built on first use and never deleted, so static objects in any source file find it alive
    // when they register.
    static Registry* shared = new Registry;
    return *shared;
}

} // namespace

const TRSKitClass& TRSKitClassRegistry::registerKitClass(TRSKitClass kitClass)
{
    Registry& shared = registry();
    std::lock_guard lock(shared.mutex);
    for (const TRSKitClass& registered : shared.classes) {
        if (registered.name == kitClass.name)
            return registered;
    }
    // emplace_back on a deque leaves earlier elements in place, so references handed out before
    // stay valid.
    return shared.classes.emplace_back(std::move(kitClass));
}

const TRSKitClass* TRSKitClassRegistry::kitClassNamed(std::string_view name)
{
    Registry& shared = registry();
    std::lock_guard lock(shared.mutex);
    for (const TRSKitClass& registered : shared.classes) {
        if (registered.name == name)
            return &registered;
    }
    return nullptr;
}
