/*
 * Sends a recorded symbol to a demangler chosen by its prefix and returns the demangled text, or
 * nullopt when the prefix is unknown or the demangler fails. The block form strips one leading
 * underscore to reach a plain C++ mangled name, demangles that, and appends the block suffix
 * unchanged.
 */
#include "kits/crash/symbolication/BBXDemangle.h"

#include <cstdlib>
#include <cstring>
#include <cxxabi.h>
#include <string_view>

namespace BBXDemangle {

std::optional<std::string> demangleSymbol(const char* symbol)
{
    if (!symbol)
        return std::nullopt;
    const std::string_view text(symbol);
    // The prefixes are distinct, so the order of the checks does not change which demangler runs:
    // "__Z" does not start with "_Z".
    if (text.starts_with("_Z"))
        return demangleCppSymbol(symbol);
    if (text.starts_with("__Z"))
        return demangleBlockInvokeCppSymbol(symbol);
    if (text.starts_with("_T"))
        return demangleSwiftSymbol(symbol);
    return std::nullopt;
}

std::optional<std::string> demangleCppSymbol(const char* symbol)
{
    if (!symbol)
        return std::nullopt;
    int status = 0;
    // The ABI demangler allocates its result with malloc when the buffer argument is null, so it
    // is released with free, not delete.
    char* demangled = abi::__cxa_demangle(symbol, nullptr, nullptr, &status);
    if (status != 0 || !demangled) {
        // free of a null pointer does nothing, so this covers a failed status both with and
        // without a buffer.
        std::free(demangled);
        return std::nullopt;
    }
    std::string result(demangled);
    std::free(demangled);
    return result;
}

std::optional<std::string> demangleBlockInvokeCppSymbol(const char* symbol)
{
    if (!symbol)
        return std::nullopt;
    const std::string_view text(symbol);
    // rfind takes the last "_block_invoke", so a symbol whose suffix repeats it keeps the earlier
    // text in the function part.
    const std::size_t position = text.rfind("_block_invoke");
    // Too short a prefix before the suffix cannot hold "__Z" and a name, so it is left
    // undemangled.
    if (position == std::string_view::npos || position < 5)
        return std::nullopt;
    // Dropping the first character turns "__Z" into "_Z": for "__Z3foov_block_invoke" the suffix
    // is at 8, the function is "_Z3foov", and the result is "foo()_block_invoke".
    const std::string function(text.substr(1, position - 1));
    auto demangled = demangleCppSymbol(function.c_str());
    if (!demangled)
        return std::nullopt;
    return *demangled + std::string(text.substr(position));
}

std::optional<std::string> demangleSwiftSymbol(const char*)
{
    return std::nullopt;
}

} // namespace BBXDemangle
