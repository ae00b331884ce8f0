#pragma once

#include <optional>
#include <string>

// Demangling of recorded symbols by their prefix: "_Z" is C++ (the ABI
// demangler); "__Z...<suffix>" is a block inside a C++ function, named as the
// function followed by the "_block_invoke..." suffix unchanged; "_T" would be
// Swift, which this platform has no demangler for; anything else is left.
// Nullopt when the symbol is not demangled.
namespace BBXDemangle {
std::optional<std::string> demangleSymbol(const char* symbol);
std::optional<std::string> demangleCppSymbol(const char* symbol);
std::optional<std::string> demangleBlockInvokeCppSymbol(const char* symbol);
std::optional<std::string> demangleSwiftSymbol(const char* symbol);
} // namespace BBXDemangle
