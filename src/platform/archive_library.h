#pragma once
// libarchive, opened where an archive is written or unpacked instead of when the program starts:
// the library and the compression, XML and crypto libraries it depends on cost every start-up
// several milliseconds, yet only an export or a tool download ever uses them. The functions keep
// their libarchive types; only the way they are reached changes.
#include <archive.h>
#include <archive_entry.h>

#include <string>

namespace quorlen::platform {

struct ArchiveLibrary {
    // Both directions.
    decltype(&::archive_error_string) error_string;
    decltype(&::archive_write_free) write_free;
    decltype(&::archive_write_header) write_header;
    // Writing a zip file.
    decltype(&::archive_write_new) write_new;
    decltype(&::archive_write_set_format_zip) write_set_format_zip;
    decltype(&::archive_write_set_options) write_set_options;
    decltype(&::archive_write_open_fd) write_open_fd;
    decltype(&::archive_write_data) write_data;
    decltype(&::archive_write_close) write_close;
    // Reading an archive and unpacking it to disk.
    decltype(&::archive_read_new) read_new;
    decltype(&::archive_read_free) read_free;
    decltype(&::archive_read_support_filter_all) read_support_filter_all;
    decltype(&::archive_read_support_format_all) read_support_format_all;
    decltype(&::archive_read_open_filename) read_open_filename;
    decltype(&::archive_read_next_header) read_next_header;
    decltype(&::archive_read_data_block) read_data_block;
    decltype(&::archive_write_disk_new) write_disk_new;
    decltype(&::archive_write_disk_set_options) write_disk_set_options;
    decltype(&::archive_write_data_block) write_data_block;
    decltype(&::archive_write_finish_entry) write_finish_entry;
    // Entries.
    decltype(&::archive_entry_new) entry_new;
    decltype(&::archive_entry_free) entry_free;
    decltype(&::archive_entry_pathname) entry_pathname;
    decltype(&::archive_entry_filetype) entry_filetype;
    decltype(&::archive_entry_symlink) entry_symlink;
    decltype(&::archive_entry_hardlink) entry_hardlink;
    decltype(&::archive_entry_set_pathname) entry_set_pathname;
    decltype(&::archive_entry_set_pathname_utf8) entry_set_pathname_utf8;
    decltype(&::archive_entry_set_hardlink) entry_set_hardlink;
    decltype(&::archive_entry_set_filetype) entry_set_filetype;
    decltype(&::archive_entry_set_perm) entry_set_perm;
    decltype(&::archive_entry_set_mtime) entry_set_mtime;
    decltype(&::archive_entry_set_size) entry_set_size;
};

// The library, loaded once (thread-safe); nullptr when it cannot be loaded, with the loader's
// reason in `error`.
const ArchiveLibrary* archive_library(std::string* error = nullptr);

}  // namespace quorlen::platform
