/*
 * Holds the one process-wide alert presenter behind a mutex.
 */
#include "os/base/AlertSlot.h"

#include <mutex>

namespace os {
namespace {

std::mutex presenterMutex;

AlertPresenter& presenterSlot()
{
    static AlertPresenter presenter;
    return presenter;
}

} // namespace

AlertPresenter setAlertPresenter(AlertPresenter presenter)
{
    std::lock_guard lock(presenterMutex);
    AlertPresenter previous = std::move(presenterSlot());
    presenterSlot() = std::move(presenter);
    return previous;
}

bool hasAlertPresenter()
{
    std::lock_guard lock(presenterMutex);
    return static_cast<bool>(presenterSlot());
}

std::optional<std::size_t> runAlert(const AlertRequest& request)
{
    AlertPresenter presenter;
    {
        std::lock_guard lock(presenterMutex);
        // The presenter is copied under the lock and called outside it, so it may replace itself
        // or run a nested alert without deadlocking on the non-recursive mutex.
        presenter = presenterSlot();
    }
    if (!presenter)
        return std::nullopt;
    return presenter(request);
}

} // namespace os
