/*
 * Opens libcurl at run time and hands out a table of its functions. The first call of curl_library
 * runs load, which opens the library, fills the table symbol by symbol and then initialises
 * libcurl; later calls reuse that one result, a failure included.
 */
#include "net/curl_library.h"

#include "core/shared_library.h"

#include <string>

namespace quorlen::net {

namespace {

LoadedLibrary<CurlLibrary> load() {
    LoadedLibrary<CurlLibrary> l;
    void* handle = open_shared_library("libcurl.so.4", l.error);
    if (!handle) return l;
    auto& c = l.table;
// `#symbol` turns the libcurl name into the string to look up, so the table member can carry a
// shorter name.
#define QUORLEN_CURL_FN(member, symbol) resolve_function(handle, "libcurl", #symbol, c.member, l.error)
    QUORLEN_CURL_FN(global_init, curl_global_init);
    QUORLEN_CURL_FN(easy_init, curl_easy_init);
    QUORLEN_CURL_FN(easy_cleanup, curl_easy_cleanup);
    QUORLEN_CURL_FN(easy_reset, curl_easy_reset);
    QUORLEN_CURL_FN(easy_setopt, curl_easy_setopt);
    QUORLEN_CURL_FN(easy_getinfo, curl_easy_getinfo);
    QUORLEN_CURL_FN(easy_pause, curl_easy_pause);
    QUORLEN_CURL_FN(easy_strerror, curl_easy_strerror);
    QUORLEN_CURL_FN(multi_init, curl_multi_init);
    QUORLEN_CURL_FN(multi_cleanup, curl_multi_cleanup);
    QUORLEN_CURL_FN(multi_add_handle, curl_multi_add_handle);
    QUORLEN_CURL_FN(multi_remove_handle, curl_multi_remove_handle);
    QUORLEN_CURL_FN(multi_perform, curl_multi_perform);
    QUORLEN_CURL_FN(multi_poll, curl_multi_poll);
    QUORLEN_CURL_FN(multi_info_read, curl_multi_info_read);
    QUORLEN_CURL_FN(slist_append, curl_slist_append);
    QUORLEN_CURL_FN(slist_free_all, curl_slist_free_all);
    QUORLEN_CURL_FN(url, curl_url);
    QUORLEN_CURL_FN(url_cleanup, curl_url_cleanup);
    QUORLEN_CURL_FN(url_set, curl_url_set);
    QUORLEN_CURL_FN(url_get, curl_url_get);
    QUORLEN_CURL_FN(url_strerror, curl_url_strerror);
    QUORLEN_CURL_FN(free, curl_free);
#undef QUORLEN_CURL_FN
    // Must come before any other libcurl call, and only with a complete table: after a failed
    // lookup, global_init itself may be missing.
    if (l.error.empty() && c.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) l.error = "libcurl could not be initialised";
    return l;
}

}  // namespace

const CurlLibrary* curl_library(std::string* error) {
    // The static also keeps two threads from running curl_global_init at once, which older libcurl
    // versions do not allow.
    static const auto loaded = load();  // thread-safe, once
    return table_or_null(loaded, error);
}

}  // namespace quorlen::net
