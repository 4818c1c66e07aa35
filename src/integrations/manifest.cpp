/*
 * Turns the text of the integration catalogue into typed records and back into JSON. The Record
 * tables pair JSON keys with struct members, and the shared field codec uses them for both
 * directions. Reading happens in two stages: the root object is read with its entries left as raw
 * JSON, then the entries are converted one by one, so a malformed entry costs only itself while a
 * broken root fails the whole load. The loader finds the file, checks its encoding, parses it and
 * keeps the first good result in a mutex-guarded slot that later calls copy from.
 */
#include "integrations/manifest.h"

#include <mutex>

#include "core/fs.h"
#include "core/json_fields.h"
#include "core/log.h"
#include "core/utf8.h"
#include "llm/cloud_registry.h"

namespace quorlen::integrations {
namespace {

// The root of the catalogue file. Its entries stay raw JSON here, because typing them as
// IntegrationManifest would make one bad entry fail the read of the whole file.
struct CatalogFile {
    std::vector<Json> integrations;
};

}  // namespace
}  // namespace quorlen::integrations

namespace quorlen::fields {

using namespace quorlen::integrations;

template <>
struct Record<IntegrationPermission> {
    static constexpr const char* name = "IntegrationPermission";
    static constexpr auto list = std::tuple{required("granted", &IntegrationPermission::granted),
                                            required("name", &IntegrationPermission::name),
                                            required("description", &IntegrationPermission::description)};
};
template <>
struct Record<ToolbarSurface> {
    static constexpr const char* name = "ToolbarSurface";
    static constexpr auto list = std::tuple{required("icon", &ToolbarSurface::icon),
                                            required("label", &ToolbarSurface::label),
                                            required("componentRef", &ToolbarSurface::componentRef),
                                            optional("expandsTo", &ToolbarSurface::expandsTo)};
};
template <>
struct Record<CanvasCardTypeSurface> {
    static constexpr const char* name = "CanvasCardTypeSurface";
    static constexpr auto list = std::tuple{required("type", &CanvasCardTypeSurface::type),
                                            required("label", &CanvasCardTypeSurface::label),
                                            required("icon", &CanvasCardTypeSurface::icon),
                                            required("componentRef", &CanvasCardTypeSurface::componentRef)};
};
template <>
struct Record<SettingsSectionSurface> {
    static constexpr const char* name = "SettingsSectionSurface";
    static constexpr auto list = std::tuple{required("sectionId", &SettingsSectionSurface::sectionId),
                                            required("label", &SettingsSectionSurface::label),
                                            required("icon", &SettingsSectionSurface::icon),
                                            required("order", &SettingsSectionSurface::order),
                                            required("moduleRef", &SettingsSectionSurface::moduleRef)};
};
template <>
struct Record<EdgePanelSurface> {
    static constexpr const char* name = "EdgePanelSurface";
    static constexpr auto list = std::tuple{required("edge", &EdgePanelSurface::edge),
                                            required("label", &EdgePanelSurface::label),
                                            required("icon", &EdgePanelSurface::icon),
                                            required("componentRef", &EdgePanelSurface::componentRef)};
};
// All four surfaces may be absent, yet the manifest requires the "surfaces" key itself: an entry
// with "surfaces": {} reads, an entry without the key is skipped.
template <>
struct Record<IntegrationSurfaces> {
    static constexpr const char* name = "IntegrationSurfaces";
    static constexpr auto list = std::tuple{optional("toolbar", &IntegrationSurfaces::toolbar),
                                            optional("canvasCardType", &IntegrationSurfaces::canvasCardType),
                                            optional("settingsSection", &IntegrationSurfaces::settingsSection),
                                            optional("edgePanel", &IntegrationSurfaces::edgePanel)};
};
template <>
struct Record<IntegrationRating> {
    static constexpr const char* name = "IntegrationRating";
    static constexpr auto list = std::tuple{required("average", &IntegrationRating::average),
                                            required("count", &IntegrationRating::count)};
};
// `rating` is a std::uint8_t, a whole number for one review, while IntegrationRating::average is a
// float.
template <>
struct Record<IntegrationReview> {
    static constexpr const char* name = "IntegrationReview";
    static constexpr auto list = std::tuple{
        required("id", &IntegrationReview::id),         required("author", &IntegrationReview::author),
        required("rating", &IntegrationReview::rating), required("date", &IntegrationReview::date),
        optional("title", &IntegrationReview::title),   required("body", &IntegrationReview::body),
        defaulted("helpfulCount", &IntegrationReview::helpfulCount)};
};
template <>
struct Record<IntegrationScreenshot> {
    static constexpr const char* name = "IntegrationScreenshot";
    static constexpr auto list = std::tuple{required("src", &IntegrationScreenshot::src),
                                            required("alt", &IntegrationScreenshot::alt)};
};
// The order of this list is also the key order of manifest_to_json. `required` keys make an entry
// malformed when missing; `optional` pairs with std::optional members, and `defaulted` with plain
// members that an entry may leave out. A new member of the struct is neither read nor written
// until it is listed here.
template <>
struct Record<IntegrationManifest> {
    using M = IntegrationManifest;
    static constexpr const char* name = "IntegrationManifest";
    static constexpr auto list = std::tuple{
        required("id", &M::id),
        required("name", &M::name),
        required("tagline", &M::tagline),
        required("description", &M::description),
        required("iconUrl", &M::iconUrl),
        optional("iconRef", &M::iconRef),
        required("publisher", &M::publisher),
        optional("publisherUrl", &M::publisherUrl),
        required("version", &M::version),
        required("releaseDate", &M::releaseDate),
        required("category", &M::category),
        defaulted("tags", &M::tags),
        required("status", &M::status),
        required("pricing", &M::pricing),
        defaulted("permissions", &M::permissions),
        required("surfaces", &M::surfaces),
        required("rating", &M::rating),
        defaulted("reviews", &M::reviews),
        defaulted("screenshots", &M::screenshots),
        defaulted("keyFeatures", &M::keyFeatures),
        defaulted("changelog", &M::changelog),
        defaulted("allowReviewSubmission", &M::allowReviewSubmission),
        optional("reviewSubmissionUrl", &M::reviewSubmissionUrl),
        optional("websiteUrl", &M::websiteUrl),
        optional("supportUrl", &M::supportUrl)};
};
template <>
struct Record<CatalogFile> {
    static constexpr const char* name = "CatalogFile";
    static constexpr auto list = std::tuple{required("integrations", &CatalogFile::integrations)};
};

}  // namespace quorlen::fields

namespace quorlen::integrations {
namespace {

constexpr const char* kLogTarget = "quorlen_desktop_lib::integrations::manifest";

// The one process-wide slot: empty until the first successful load, then never replaced.
std::mutex g_cache_mutex;
// Guarded by g_cache_mutex. An engaged optional holding an empty vector is a valid cached result,
// distinct from not loaded yet.
std::optional<std::vector<IntegrationManifest>> g_cache;

// Names an entry in the skip warning. It has to cope with the very entries that failed to read, so
// one that is no object, or whose id is not a string, such as {"id": 7}, gives "?".
std::string entry_label(const Json& entry) {
    if (entry.is_object()) {
        auto it = entry.find("id");
        if (it != entry.end() && it->is_string()) return it->get<std::string>();
    }
    return "?";
}

}  // namespace

// The context carries no position table, so an error here names the fault only. The caller adds
// which entry it was, through entry_label.
Result<IntegrationManifest> read_manifest(const Json& entry) {
    fields::ReadContext ctx;
    return fields::Codec<IntegrationManifest>::read(entry, ctx);
}

Json manifest_to_json(const IntegrationManifest& manifest) { return fields::Codec<IntegrationManifest>::to_json(manifest); }

// Fails only when the text is not acceptable JSON or the root does not read as a CatalogFile.
// Otherwise the result keeps file order without the malformed entries, so it can be shorter than
// the file's list, or even empty. Entries sharing an id are all kept.
Result<std::vector<IntegrationManifest>> parse_integration_catalog(std::string_view text) {
    JsonPositions positions;
    StrictJsonOptions options;
    options.base.allow_bom = false;
    options.base.allow_duplicate_keys = true;  // inside an entry the later key wins
    options.unique_root_key = "integrations";
    options.max_nesting = 128;
    // Filled while parsing and consulted by the context below, so the table must outlive both
    // uses; it maps a later field failure back to its place in the text.
    options.positions = &positions;
    auto document = QTRY_CTX("parse catalog: ", parse_json_strict(text, options));
    fields::ReadContext ctx{&positions, std::nullopt};
    auto file = fields::Codec<CatalogFile>::read(document, ctx);
    if (!file) {
        // Line and column of the failure: lines count from 1, and the column is the number of
        // bytes since the last newline.
        std::pair<std::size_t, std::size_t> at{1, 0};
        if (ctx.where) {
            at = *ctx.where;
        } else {
            // A root that is no record: the failure sits at the end of its text.
            std::size_t end = text.find_last_not_of(" \t\r\n");
            for (std::size_t i = 0; end != std::string_view::npos && i <= end; ++i) {
                if (text[i] == '\n') {
                    ++at.first;
                    at.second = 0;
                } else {
                    ++at.second;
                }
            }
        }
        return fail("parse catalog: " + file.error() + " at line " + std::to_string(at.first) + " column " +
                    std::to_string(at.second));
    }
    std::vector<IntegrationManifest> out;
    out.reserve(file->integrations.size());
    for (const auto& entry : file->integrations) {
        auto manifest = read_manifest(entry);
        if (!manifest) {
            log::warn(kLogTarget, "skipping malformed integration {}: {}", entry_label(entry), manifest.error());
            continue;
        }
        out.push_back(std::move(*manifest));
    }
    return out;
}

// A failure at any step is returned and nothing is cached, so the next call tries the file again.
Result<std::vector<IntegrationManifest>> load_integration_catalog() {
    {
        // The guard covers only this look at the slot; the copy is made before it is released.
        // File reading and parsing below run without the mutex, so a slow load does not block
        // other callers on it.
        std::lock_guard<std::mutex> lock(g_cache_mutex);
        if (g_cache) return *g_cache;
    }
    auto path = QTRY_CTX("resolve catalog path: ", llm::resolve_resource("resources/integrations.json"));
    auto text = QTRY_CTX("read catalog at " + path.string() + ": ", read_file(path));
    // Checked before parsing so that bad bytes are reported as a read failure with the path, not
    // as a JSON error.
    if (!is_valid_utf8(text)) return fail("read catalog at " + path.string() + ": stream did not contain valid UTF-8");
    auto list = QTRY(parse_integration_catalog(text));
    std::lock_guard<std::mutex> lock(g_cache_mutex);
    // Two threads may both have found the slot empty and loaded the file. The first to arrive here
    // fills it, and the other leaves it alone and returns the list it parsed itself.
    if (!g_cache) g_cache = list;
    return list;
}

// Takes the same mutex as the loader. A load already past its first check can still fill the slot
// after this returns.
void reset_catalog_cache_for_tests() {
    std::lock_guard<std::mutex> lock(g_cache_mutex);
    g_cache.reset();
}

}  // namespace quorlen::integrations
