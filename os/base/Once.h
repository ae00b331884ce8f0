#pragma once

#include <atomic>
#include <mutex>
#include <utility>

namespace os {

// The flag of one dispatchOnce() site; give it static storage duration.
class OnceFlag {
public:
    constexpr OnceFlag() noexcept = default;
    OnceFlag(const OnceFlag&) = delete;
    OnceFlag& operator=(const OnceFlag&) = delete;

private:
    template <class Function>
    friend void dispatchOnce(OnceFlag& flag, Function&& function);

    std::atomic<bool> done_{false};
    std::once_flag once_;
};

// Runs `function` the first time it is called with `flag`, on the calling
// thread; concurrent callers wait until it has returned, later ones return at
// once (one atomic load). `function` must not call dispatchOnce() with the
// same flag: that deadlocks.
template <class Function>
void dispatchOnce(OnceFlag& flag, Function&& function)
{
    if (flag.done_.load(std::memory_order_acquire))
        return;
    std::call_once(flag.once_, [&] {
        std::forward<Function>(function)();
        flag.done_.store(true, std::memory_order_release);
    });
}

} // namespace os
