/*
 * Finds the program's resource files and gives the catalogue loaders their shared reading steps. A
 * path comes from the root set by set_resource_root or else from the executable's folder,
 * read_catalog_file turns it into checked text, and the catalog_json helpers take the parsed
 * object apart with uniform error texts.
 */
#include "llm/catalog_reader.h"

#include "core/fs.h"
#include "llm/cloud_registry.h"
#include "llm/local_catalog.h"
#include "net/utf8.h"

namespace quorlen::llm {
namespace {

std::mutex g_root_mutex;
std::optional<std::filesystem::path> g_root;

}  // namespace

// The root changes before the catalogues are emptied; the other way round, a load in between could
// refill one from the old folder.
void set_resource_root(std::optional<std::filesystem::path> root) {
    {
        std::lock_guard<std::mutex> lock(g_root_mutex);
        g_root = std::move(root);
    }
    // What was read from the old folder no longer stands for the files there are now.
    forget_cloud_catalog();
    forget_local_catalog();
}

Result<std::filesystem::path> resolve_resource(const std::string& relative) {
    {
        std::lock_guard<std::mutex> lock(g_root_mutex);
        if (g_root) return *g_root / relative;
    }
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return fail("cannot find the program's folder: " + ec.message());
    return exe.parent_path() / relative;
}

namespace catalog_json {

// The pointer leads into obj, so obj must outlive it. A null value counts as present here, but as
// absent in maybe.
Result<const Json*> need(const Json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end()) return fail(std::string("missing field `") + key + "`");
    return &*it;
}

const Json* maybe(const Json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return nullptr;
    return &*it;
}

Status need_object(const Json& v, const char* what) {
    if (!v.is_object()) return fail("invalid type: " + json_type_name(v) + ", expected struct " + what);
    return {};
}

Result<Json> read_root(std::string_view text, const char* what) {
    auto root = QTRY(parse_json(text, JsonReadOptions{.allow_bom = false, .allow_duplicate_keys = false}));
    QCHECK(need_object(root, what));
    return root;
}

}  // namespace catalog_json

Result<std::string> read_catalog_file(const CatalogResolver& resolver, const std::string& file_name) {
    auto path = QTRY_CTX("Failed to resolve " + file_name + " resource path: ", resolver());
    auto text = QTRY_CTX("Failed to read " + path.string() + ": ", read_file(path));
    // utf8_lossy replaces invalid bytes, so a text it changes was not valid UTF-8.
    if (net::utf8_lossy(text) != text) return fail("Failed to read " + path.string() + ": stream did not contain valid UTF-8");
    return text;
}

}  // namespace quorlen::llm
