/*
 * Loads shared objects with dlopen and looks up their symbols with dlsym, turning each failure
 * into an Error whose text ends with the dynamic linker's own message.
 */
#include "os/base/SharedLibrary.h"

#include <dlfcn.h>

namespace os {
namespace {

// dlerror()'s text, which names the file and what went wrong.
std::string lastLoaderError()
{
    const char* text = ::dlerror();
    return text != nullptr ? text : "unknown error";
}

} // namespace

Result<SharedLibrary> SharedLibrary::open(const std::string& file)
{
    void* handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr)
        return Error(Error::kCocoaDomain, kLoadError, file + " could not be loaded: " + lastLoaderError());
    return SharedLibrary(handle, file);
}

Result<void*> SharedLibrary::symbol(const char* name) const
{
    ::dlerror();
    // dlerror() was cleared just before, so the text read after a null return describes this
    // lookup rather than an earlier failure on the thread.
    void* address = ::dlsym(handle_, name);
    if (address == nullptr)
        return Error(Error::kCocoaDomain, kLinkError,
                     file_ + " has no " + name + ": " + lastLoaderError());
    return address;
}

} // namespace os
