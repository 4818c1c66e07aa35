/*
 * Opens libarchive at run time and gathers the functions the program calls in one table.
 * archive_library() runs load() on its first call and keeps the result, table and error text
 * together, for the life of the process; later calls read that same result.
 */
#include "platform/archive_library.h"

#include "core/shared_library.h"

namespace quorlen::platform {

namespace {

LoadedLibrary<ArchiveLibrary> load() {
    LoadedLibrary<ArchiveLibrary> l;
    void* handle = open_shared_library("libarchive.so.13", l.error);
    // Without a handle there is nothing to resolve, so the result goes back with just the loader's
    // reason.
    if (!handle) return l;
    auto& a = l.table;
// One name serves twice: error_string gives the symbol "archive_error_string" and the field
// a.error_string. A field added to the struct needs its own line below.
#define QUORLEN_ARCHIVE_FN(member) resolve_function(handle, "libarchive", "archive_" #member, a.member, l.error)
    QUORLEN_ARCHIVE_FN(error_string);
    QUORLEN_ARCHIVE_FN(write_free);
    QUORLEN_ARCHIVE_FN(write_header);
    QUORLEN_ARCHIVE_FN(write_new);
    QUORLEN_ARCHIVE_FN(write_set_format_zip);
    QUORLEN_ARCHIVE_FN(write_set_options);
    QUORLEN_ARCHIVE_FN(write_open_fd);
    QUORLEN_ARCHIVE_FN(write_data);
    QUORLEN_ARCHIVE_FN(write_close);
    QUORLEN_ARCHIVE_FN(read_new);
    QUORLEN_ARCHIVE_FN(read_free);
    QUORLEN_ARCHIVE_FN(read_support_filter_all);
    QUORLEN_ARCHIVE_FN(read_support_format_all);
    QUORLEN_ARCHIVE_FN(read_open_filename);
    QUORLEN_ARCHIVE_FN(read_next_header);
    QUORLEN_ARCHIVE_FN(read_data_block);
    QUORLEN_ARCHIVE_FN(write_disk_new);
    QUORLEN_ARCHIVE_FN(write_disk_set_options);
    QUORLEN_ARCHIVE_FN(write_data_block);
    QUORLEN_ARCHIVE_FN(write_finish_entry);
    QUORLEN_ARCHIVE_FN(entry_new);
    QUORLEN_ARCHIVE_FN(entry_free);
    QUORLEN_ARCHIVE_FN(entry_pathname);
    QUORLEN_ARCHIVE_FN(entry_filetype);
    QUORLEN_ARCHIVE_FN(entry_symlink);
    QUORLEN_ARCHIVE_FN(entry_hardlink);
    QUORLEN_ARCHIVE_FN(entry_set_pathname);
    QUORLEN_ARCHIVE_FN(entry_set_pathname_utf8);
    QUORLEN_ARCHIVE_FN(entry_set_hardlink);
    QUORLEN_ARCHIVE_FN(entry_set_filetype);
    QUORLEN_ARCHIVE_FN(entry_set_perm);
    QUORLEN_ARCHIVE_FN(entry_set_mtime);
    QUORLEN_ARCHIVE_FN(entry_set_size);
#undef QUORLEN_ARCHIVE_FN
    return l;
}

}  // namespace

const ArchiveLibrary* archive_library(std::string* error) {
    static const auto loaded = load();  // thread-safe, once
    // A failed load is stored like a good one, so a library installed later is not picked up until
    // the program restarts.
    return table_or_null(loaded, error);
}

}  // namespace quorlen::platform
