#pragma once
// What the two catalogue files beside the program (cloud providers, local models) share: where
// resources/ is, the strict reading of their JSON with the error texts both give, and the
// once-filled slot a process reads each into.
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"
#include "core/json_convert.h"
#include "core/json_fields.h"
#include "core/result.h"

namespace quorlen::llm {

// The folder that holds resources/ (the folder of the running program unless set). Setting it
// empties the process-wide catalogues, so each is read again from the folder now named.
void set_resource_root(std::optional<std::filesystem::path> root);
Result<std::filesystem::path> resolve_resource(const std::string& relative);

namespace catalog_json {

// A member that must be there ("missing field `key`"); one that may be absent or null.
Result<const Json*> need(const Json& obj, const char* key);
const Json* maybe(const Json& obj, const char* key);
Status need_object(const Json& v, const char* what);

template <class T>
Result<T> req(const Json& obj, const char* key) {
    const Json* v = QTRY(need(obj, key));
    return QTRY_CTX(std::string(key) + ": ", from_json<T>(*v));
}

// The file's text as one object: no byte-order mark, no duplicate key.
Result<Json> read_root(std::string_view text, const char* what);

// The list under `key`, each entry decoded; a bad entry fails the whole list, named by its id
// ("label `id`: ..." or "label `?`: ...").
template <class Entry, class Decode>
Result<std::vector<Entry>> read_entries(const Json& root, const char* key, const char* label, Decode decode) {
    const Json* list = QTRY(need(root, key));
    if (!list->is_array()) return fail(std::string(key) + ": invalid type: " + json_type_name(*list) + ", expected a sequence");
    std::vector<Entry> out;
    for (const auto& item : *list) {
        Result<Entry> decoded = decode(item);
        if (!decoded) {
            std::string id = item.is_object() && item.contains("id") && item["id"].is_string() ? item["id"].template get<std::string>() : "?";
            return fail(std::string(label) + " `" + id + "`: " + decoded.error());
        }
        out.push_back(std::move(*decoded));
    }
    return out;
}

// An entry read by its record's field list (core/json_fields.h).
template <class Entry>
Result<Entry> read_record(const Json& v) {
    fields::ReadContext ctx;
    return fields::Codec<Entry>::read(v, ctx);
}

// A catalogue file: its schema version, its date and its list of entries under `list_key`.
template <class Catalog, class Entry, class Decode>
Result<Catalog> read_catalog(std::string_view text, const char* what, std::vector<Entry> Catalog::*list,
                             const char* list_key, const char* label, Decode decode) {
    auto root = QTRY(read_root(text, what));
    Catalog c;
    c.schemaVersion = QTRY(req<std::uint32_t>(root, "schemaVersion"));
    c.generatedAt = QTRY(req<std::string>(root, "generatedAt"));
    c.*list = QTRY(read_entries<Entry>(root, list_key, label, decode));
    return c;
}

}  // namespace catalog_json

// The first entry with exactly this id.
template <class Entry>
const Entry* find_by_id(const std::vector<Entry>& entries, std::string_view id) {
    for (const auto& e : entries)
        if (e.id == id) return &e;
    return nullptr;
}

using CatalogResolver = std::function<Result<std::filesystem::path>()>;

// The file's text: its path from `resolver`, read whole, refused unless valid UTF-8.
Result<std::string> read_catalog_file(const CatalogResolver& resolver, const std::string& file_name);

// A once-filled slot: the first successful load is kept, failures are not.
template <class Catalog>
class CatalogSlot {
public:
    using Resolver = CatalogResolver;
    using Decoder = Result<Catalog> (*)(std::string_view);
    CatalogSlot(const char* file_name, Decoder decode, Resolver resolver)
        : file_name_(file_name), decode_(decode), resolver_(std::move(resolver)) {}

    Result<std::shared_ptr<const Catalog>> load() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stored_) return stored_;
        }
        // Loading is not serialised: two first callers may both read; the first to store wins.
        auto text = QTRY(read_catalog_file(resolver_, file_name_));
        auto catalog = QTRY_CTX("Failed to parse " + file_name_ + ": ", decode_(text));
        std::lock_guard<std::mutex> lock(mutex_);
        if (!stored_) stored_ = std::make_shared<const Catalog>(std::move(catalog));
        return stored_;
    }

    void forget() {
        std::lock_guard<std::mutex> lock(mutex_);
        stored_.reset();
    }

private:
    std::string file_name_;
    Decoder decode_;
    Resolver resolver_;
    std::mutex mutex_;
    std::shared_ptr<const Catalog> stored_;
};

}  // namespace quorlen::llm
