#pragma once

#include <memory>
#include <type_traits>
#include <utility>

// A non-owning reference to a callable: what the Mach-O reader's walks take
// for their blocks. Unlike std::function it never allocates, so the walks stay
// usable from loader callbacks and the crash path. The callable must outlive
// the call it is passed to (a lambda argument always does).
template <class Signature>
class TRSBlockRef;

template <class R, class... Args>
class TRSBlockRef<R(Args...)> {
public:
    template <class F>
        requires(!std::is_same_v<std::remove_cvref_t<F>, TRSBlockRef> && std::is_invocable_r_v<R, F&, Args...>)
    TRSBlockRef(F&& callable) noexcept
        : object_(const_cast<void*>(static_cast<const void*>(std::addressof(callable)))),
          call_([](void* object, Args... args) -> R {
              return (*static_cast<std::remove_reference_t<F>*>(object))(std::forward<Args>(args)...);
          }) {}

    R operator()(Args... args) const { return call_(object_, std::forward<Args>(args)...); }

private:
    void* object_;
    R (*call_)(void*, Args...);
};
