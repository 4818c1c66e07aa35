#include "platform/archive_library.h"

#include <dlfcn.h>

namespace quorlen::platform {

namespace {

struct Loaded {
    ArchiveLibrary library{};
    bool ok = false;
    std::string error;
};

template <class F>
bool resolve(void* handle, const char* name, F& out, std::string& error) {
    out = reinterpret_cast<F>(::dlsym(handle, name));
    if (!out && error.empty()) {
        error = "libarchive lacks ";
        error.append(name);
    }
    return out != nullptr;
}

Loaded load() {
    Loaded l;
    // Kept open for the life of the process: a table once handed out must stay callable.
    void* handle = ::dlopen("libarchive.so.13", RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* why = ::dlerror();
        l.error = why ? why : "libarchive.so.13 cannot be loaded";
        return l;
    }
    auto& a = l.library;
    bool ok = true;
#define QUORLEN_ARCHIVE_FN(member) ok = resolve(handle, "archive_" #member, a.member, l.error) && ok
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
    l.ok = ok;
    return l;
}

}  // namespace

const ArchiveLibrary* archive_library(std::string* error) {
    static const Loaded loaded = load();  // thread-safe, once
    if (!loaded.ok) {
        if (error) *error = loaded.error;
        return nullptr;
    }
    return &loaded.library;
}

}  // namespace quorlen::platform
