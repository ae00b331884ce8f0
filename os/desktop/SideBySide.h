#pragma once

#include "os/base/DispatchGroup.h"
#include "os/base/DispatchQueue.h"

namespace os::desktop {

// Runs work(i) for i in [0, count): i > 0 on the global pool, 0 on the
// calling thread, and waits for all.
template <typename Work>
void runSideBySide(int count, const Work& work)
{
    os::DispatchGroup group;
    for (int i = 1; i < count; ++i)
        group.async(os::DispatchQueue::global(), [&work, i] { work(i); });
    work(0);
    group.wait();
}

} // namespace os::desktop
