#pragma once

#include <utility>

namespace os::desktop {

// The process's one instance of a desktop service (the pasteboard, sounds,
// alerts, the save panel): the real one, made on first use, unless a test has
// put a replacement in place. Main thread only.
template <class Service>
struct SharedService {
    static inline Service* replacement = nullptr;

    template <class Real>
    static Service& get()
    {
        if (replacement != nullptr)
            return *replacement;
        static Real real;
        return real;
    }

    // Puts `service` in place (null: the real one again); answers the one it replaces.
    static Service* replace(Service* service) { return std::exchange(replacement, service); }
};

} // namespace os::desktop
