#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace os {

// The removal guarantee of one observer (see ObserverToken): every run of the
// observer's block passes through the gate, and close() shuts it, waiting for
// the runs in progress on other threads. Entering and leaving an open gate
// take no lock. Used by NotificationCenter and UserDefaults; not part of the
// public interface.
class ObserverGate {
public:
    ObserverGate() = default;
    ObserverGate(const ObserverGate&) = delete;
    ObserverGate& operator=(const ObserverGate&) = delete;

    // One run of the block: passed() is false when the gate was closed before
    // the run could start, and the block must then not be called.
    class Pass {
    public:
        explicit Pass(ObserverGate& gate);
        ~Pass();
        Pass(const Pass&) = delete;
        Pass& operator=(const Pass&) = delete;
        bool passed() const { return passed_; }

    private:
        friend class ObserverGate;
        ObserverGate& gate_;
        bool passed_;
        Pass* outer_; // the pass this thread was in when this one began
    };

    // Shuts the gate: no run starts after this returns, and the runs started
    // before have finished, except those of the calling thread itself (when
    // called from inside the block). Returns true when no run is left at
    // all, so that the block may be destroyed; false when the calling thread
    // is itself inside a run.
    bool close();
    bool isClosed() const { return closed_.load(); }

private:
    bool enter();
    void leave();

    std::atomic<int> running_{0};
    std::atomic<bool> closed_{false};
    std::mutex mutex_;
    std::condition_variable idle_;
};

} // namespace os
