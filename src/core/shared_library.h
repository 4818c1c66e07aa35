#pragma once
// The two steps of opening a library where it is first used instead of linking it: open it by
// its soname, kept open for the life of the process (a function table once handed out must
// stay callable), then look up each function of its table.
#include <dlfcn.h>

#include <string>

namespace quorlen {

// A library's function table as loaded once, and why it could not be ("" when it was).
template <class Table>
struct LoadedLibrary {
    Table table{};
    std::string error;
};

// The loaded table, or nullptr with the reason in `error` (when given).
template <class Table>
const Table* table_or_null(const LoadedLibrary<Table>& loaded, std::string* error) {
    if (loaded.error.empty()) return &loaded.table;
    if (error) *error = loaded.error;
    return nullptr;
}

// The library's handle, or nullptr with the loader's reason in `error`.
inline void* open_shared_library(const char* soname, std::string& error) {
    void* handle = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* why = ::dlerror();
        error = why ? why : std::string(soname) + " cannot be loaded";
    }
    return handle;
}

// Sets `out` to the function `name` of `handle`; when it is missing, leaves the first such
// name in `error` ("<label> lacks <name>").
template <class F>
void resolve_function(void* handle, const char* label, const char* name, F& out, std::string& error) {
    out = reinterpret_cast<F>(::dlsym(handle, name));
    if (!out && error.empty()) {
        error = label;
        error += " lacks ";
        error += name;
    }
}

}  // namespace quorlen
