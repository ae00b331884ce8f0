#pragma once

#include <array>
#include <concepts>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "os/base/Value.h"

namespace os {

// Foundation's string formatting over os::Value arguments:
//
//     os::format("upload error: %@", error.localizedDescription());
//     os::format("%1$@ of %2$d", name, count);
//
// Directives: %@ (a string as is, another value's description(), a missing or
// null value "(null)"), %d %i %u %x %X %o %c %C with the length modifiers hh h
// l ll q z t j, %f %F %e %E %g %G %a %A, %s %S, %p, %%, the flags - + space 0 #,
// a width and a precision (digits or *), and positional arguments (%2$@). A
// number directive converts its value leniently (a numeric string counts); a
// missing argument prints as a null value (0 for numbers); an unknown directive
// is copied through as written. Nothing in the pattern or the arguments can
// make it fail.
//
// Without a length modifier %u %x %o print a negative value in 32 bits, as C
// does for an int ("%x" of -1 is "ffffffff"); otherwise integers are never
// truncated. Widths and precisions above 4096 count as 4096.
std::string format(std::string_view pattern, std::span<const Value> args);

namespace detail {
template <class T>
Value formatArgument(const T& argument)
{
    if constexpr (std::same_as<T, char>)
        return Value(static_cast<int>(static_cast<unsigned char>(argument)));
    else if constexpr (std::same_as<T, std::filesystem::path>)
        return Value(argument.string());
    else
        return Value(argument);
}
} // namespace detail

template <class... Args>
    requires(!(sizeof...(Args) == 1 && (std::convertible_to<const Args&, std::span<const Value>> && ...)))
std::string format(std::string_view pattern, const Args&... args)
{
    const std::array<Value, sizeof...(Args)> values{detail::formatArgument(args)...};
    return format(pattern, std::span<const Value>(values));
}

} // namespace os
