#pragma once

#include <optional>
#include <string>

#include "os/base/Error.h"
#include "os/base/Result.h"

namespace os {

// A shared object loaded while the process runs (dlopen), for code that only
// some launches need: the executable does not link it, so neither it nor its
// dependencies are mapped, relocated and searched at every start. Once loaded
// it stays for the life of the process (nothing is ever unloaded: pointers
// into it may be kept anywhere).
//
// Errors are NSCocoaErrorDomain's: 3587 (NSExecutableLoadError) when the file
// cannot be found or loaded, 3588 (NSExecutableLinkError) for a missing
// symbol, each with the dynamic linker's own text.
class SharedLibrary {
public:
    static constexpr std::int64_t kLoadError = 3587;
    static constexpr std::int64_t kLinkError = 3588;

    // Loads `file`: a path, or a name the dynamic linker looks up as for a
    // program's own libraries ("libdw.so.1"). Every symbol is bound at once
    // and kept local to it and its dependencies.
    static Result<SharedLibrary> open(const std::string& file);

    // The address of `name` in the library.
    Result<void*> symbol(const char* name) const;

    // `name` as a pointer to a function of type F.
    template <typename F>
    Result<F*> function(const char* name) const
    {
        Result<void*> address = symbol(name);
        if (!address)
            return address.error();
        return reinterpret_cast<F*>(*address);
    }

    // Fills `slot`, a member of a table of the library's functions, with the
    // function `name`; the first one missing is kept in `missing`, so a
    // table is filled in one pass and checked once.
    template <typename F>
    void bind(F*& slot, const char* name, std::optional<Error>& missing) const
    {
        Result<F*> found = function<F>(name);
        if (found)
            slot = *found;
        else if (!missing)
            missing = found.error();
    }

    const std::string& file() const { return file_; }

private:
    SharedLibrary(void* handle, std::string file) : handle_(handle), file_(std::move(file)) {}

    void* handle_;
    std::string file_;
};

} // namespace os
