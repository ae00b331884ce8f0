#pragma once

#include <curl/curl.h>

#include <string>

#include "os/base/Error.h"

namespace os::curl {

// libcurl, loaded at its first use rather than linked: the library and its
// many dependencies (the TLS, Kerberos, LDAP, SSH, IDN and HTTP/2 libraries of
// the system's build) cost every start several milliseconds that the status
// item's icon would wait for, and the first request comes only after it. The
// functions we call, typed as curl.h declares them; every call goes through
// api(). curl_global_init has been called once the table is there.
struct Library {
    decltype(&::curl_easy_init) easy_init;
    decltype(&::curl_easy_setopt) easy_setopt;
    decltype(&::curl_easy_getinfo) easy_getinfo;
    decltype(&::curl_easy_perform) easy_perform;
    decltype(&::curl_easy_cleanup) easy_cleanup;
    decltype(&::curl_easy_strerror) easy_strerror;
    decltype(&::curl_multi_init) multi_init;
    decltype(&::curl_multi_add_handle) multi_add_handle;
    decltype(&::curl_multi_remove_handle) multi_remove_handle;
    decltype(&::curl_multi_perform) multi_perform;
    decltype(&::curl_multi_info_read) multi_info_read;
    decltype(&::curl_multi_poll) multi_poll;
    decltype(&::curl_multi_wakeup) multi_wakeup;
    decltype(&::curl_share_init) share_init;
    decltype(&::curl_share_setopt) share_setopt;
    decltype(&::curl_share_cleanup) share_cleanup;
    decltype(&::curl_slist_append) slist_append;
    decltype(&::curl_slist_free_all) slist_free_all;
    decltype(&::curl_url) url;
    decltype(&::curl_url_set) url_set;
    decltype(&::curl_url_get) url_get;
    decltype(&::curl_url_cleanup) url_cleanup;
    decltype(&::curl_free) free;
};

inline constexpr const char* kLibraryFile = "libcurl.so.4";

// The table, loaded by the first call from any thread; null when libcurl
// cannot be loaded (not installed, a symbol missing, or its global
// initialisation failed), which loadError() then describes and the log has
// said once.
const Library* library();
const Error& loadError();
// library()'s table, for code that has already checked it is there.
const Library& api();

// Loads `file` instead of libcurl.so.4 (tests of a missing library); only
// before the first library().
void setLibraryFileForTesting(std::string file);

} // namespace os::curl
