#pragma once

#include <memory>

namespace os {

// Keeps an observer registered for as long as it lives: the token that
// NotificationCenter::addObserver and UserDefaults::observe hand back.
// Destroying the token, assigning over it or calling reset() removes the
// observer. Once removal returns, the observer's block is not started again;
// if the block is running on another thread at that moment, removal waits for
// it to finish (removal from inside the block itself does not wait for that
// run), so an object may remove an observer that captures `this` in its
// destructor. Two blocks that remove each other from different threads at the
// same time deadlock, as they would with any such guarantee.
class ObserverToken {
public:
    // What a token removes; implemented by the centre or store that made it.
    class Registration {
    public:
        virtual ~Registration() = default;
        // Called once, from reset(), on any thread.
        virtual void remove() = 0;
    };

    ObserverToken() = default;
    explicit ObserverToken(std::shared_ptr<Registration> registration) : registration_(std::move(registration)) {}
    ~ObserverToken() { reset(); }

    ObserverToken(ObserverToken&& other) noexcept = default;
    ObserverToken& operator=(ObserverToken&& other) noexcept
    {
        if (this != &other) {
            reset();
            registration_ = std::move(other.registration_);
        }
        return *this;
    }
    ObserverToken(const ObserverToken&) = delete;
    ObserverToken& operator=(const ObserverToken&) = delete;

    // Removes the observer now; does nothing on an empty token.
    void reset()
    {
        if (auto registration = std::move(registration_))
            registration->remove();
    }

    // True while the token still holds an observer.
    explicit operator bool() const { return registration_ != nullptr; }

private:
    std::shared_ptr<Registration> registration_;
};

} // namespace os
