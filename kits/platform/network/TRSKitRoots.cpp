/*
 * Keeps an optional override of the kit roots behind one mutex. Each read returns a copy of the
 * override when one is set, and otherwise the built-in TRSPinnedCertificates().
 */
#include "kits/platform/network/TRSKitRoots.h"

#include <mutex>

#include "kits/platform/network/TRSPinnedCertificates.h"

namespace {

std::mutex rootsMutex;

// A function-local static, so it is built on first use.
std::optional<std::vector<os::Certificate>>& configuredRoots()
{
    static std::optional<std::vector<os::Certificate>> roots;
    return roots;
}

} // namespace

std::vector<os::Certificate> TRSKitRoots()
{
    std::lock_guard lock(rootsMutex);
    return configuredRoots() ? *configuredRoots() : TRSPinnedCertificates();
}

void TRSSetKitRoots(std::optional<std::vector<os::Certificate>> roots)
{
    std::lock_guard lock(rootsMutex);
    configuredRoots() = std::move(roots);
}
