/*
 * Loads libcurl at run time the first time any thread asks for it, resolves a fixed table of its
 * entry points and runs the library's global initialisation once. A process-wide State holds the
 * once flag, the file to open, and either the finished table or the error that stopped the load.
 * library() performs the load under call_once; loadError() and api() read what it left behind.
 * setLibraryFileForTesting only changes which file that single load will open.
 */
#include "os/base/Curl.h"

#include <mutex>
#include <optional>

#include "os/base/Log.h"
#include "os/base/SharedLibrary.h"

namespace os::curl {
namespace {

struct State {
    std::once_flag once;
    std::string file = kLibraryFile;
    std::optional<Library> library;
    Error error;
};

State& state()
{
    static State* shared = new State(); // never destroyed: transfers may end while the process exits
    return *shared;
}

Result<Library> load(const std::string& file)
{
    Result<SharedLibrary> library = SharedLibrary::open(file);
    if (!library)
        return library.error();
    Library table{};
    std::optional<Error> missing;
    // Binding goes on past a missing name; lookup failures are recorded in `missing`, which is
    // checked only after every name has been tried.
    const auto bind = [&](auto& slot, const char* name) { library->bind(slot, name, missing); };
    bind(table.easy_init, "curl_easy_init");
    bind(table.easy_setopt, "curl_easy_setopt");
    bind(table.easy_getinfo, "curl_easy_getinfo");
    bind(table.easy_perform, "curl_easy_perform");
    bind(table.easy_cleanup, "curl_easy_cleanup");
    bind(table.easy_strerror, "curl_easy_strerror");
    bind(table.multi_init, "curl_multi_init");
    bind(table.multi_add_handle, "curl_multi_add_handle");
    bind(table.multi_remove_handle, "curl_multi_remove_handle");
    bind(table.multi_perform, "curl_multi_perform");
    bind(table.multi_info_read, "curl_multi_info_read");
    bind(table.multi_poll, "curl_multi_poll");
    bind(table.multi_wakeup, "curl_multi_wakeup");
    bind(table.share_init, "curl_share_init");
    bind(table.share_setopt, "curl_share_setopt");
    bind(table.share_cleanup, "curl_share_cleanup");
    bind(table.slist_append, "curl_slist_append");
    bind(table.slist_free_all, "curl_slist_free_all");
    bind(table.url, "curl_url");
    bind(table.url_set, "curl_url_set");
    bind(table.url_get, "curl_url_get");
    bind(table.url_cleanup, "curl_url_cleanup");
    bind(table.free, "curl_free");
    if (missing)
        return *missing;
    // curl_global_init is resolved here rather than stored in the table, because it is called only
    // during the load.
    Result<decltype(&::curl_global_init)> globalInit =
        library->function<CURLcode(long)>("curl_global_init");
    if (!globalInit)
        return globalInit.error();
    // Global initialisation runs before the table is returned, so any caller that holds the table
    // may use it; a failure is described with the easy_strerror just bound.
    if (const CURLcode code = (*globalInit)(CURL_GLOBAL_DEFAULT); code != CURLE_OK)
        return Error(Error::kCocoaDomain, SharedLibrary::kLoadError,
                     file + " could not be initialised: " + table.easy_strerror(code));
    return table;
}

} // namespace

const Library* library()
{
    State& shared = state();
    // Concurrent first callers wait until the load ends. A failure is stored rather than retried,
    // so the log line is written only once per process.
    std::call_once(shared.once, [&shared] {
        Result<Library> loaded = load(shared.file);
        if (loaded) {
            shared.library = *loaded;
        } else {
            shared.error = loaded.error();
            log("No URL loading: " + shared.error.localizedDescription());
        }
    });
    return shared.library ? &*shared.library : nullptr;
}

const Error& loadError()
{
    // The library() call makes sure the load has been attempted. When it succeeded, the result is
    // State's default-constructed Error.
    library();
    return state().error;
}

const Library& api()
{
    // Dereferences without a check, so the caller must already have seen library() return
    // non-null.
    return *library();
}

void setLibraryFileForTesting(std::string file)
{
    // Unlocked. It has an effect only before the first library(), because the once flag reads
    // `file` a single time.
    state().file = std::move(file);
}

} // namespace os::curl
