/*
 * Turns the user profile, the active vocabulary and the bounds into one JSON document and back.
 * Rows refer to one another by name in the document, because the import gives vocabulary rows new
 * ids; it resolves the names through maps filled in the order interests, clusters, tags, links.
 * The same field records drive reading and writing, so both directions share their key names. The
 * import works in separate lock scopes: vocabulary, then bounds, then vectors, then the tagging
 * queue.
 */
#include "memory/profile/transfer.h"

#include <map>

#include "core/json_fields.h"
#include "core/json_strict.h"
#include "core/log.h"
#include "core/time.h"
#include "core/uuid.h"
#include "memory/profile/bounds.h"
#include "memory/profile/vectors.h"
#include "memory/profile/vocabulary.h"

namespace quorlen::memory::profile {
namespace {

// Carries the profile row without its id and timestamps, which the import sets itself.
struct ExportProfile {
    std::string identity_descriptor;
    std::string primary_domains;
    std::optional<std::string> working_style_hints;
    float stability = 0.5f;
    std::string setup_mode;
};

// ExportInterest and ExportCluster share this shape.
struct ExportEntry {
    std::string name;
    std::string display_name;
    std::string description;
    float weight = 1.0f;
    std::string source;
};
// A type of its own although its fields match ExportEntry, because Record is specialised by type
// and the two need different record names.
struct ExportCluster {
    std::string name;
    std::string display_name;
    std::string description;
    float weight = 1.0f;
    std::string source;
};

// The home interest is held by name, since a database id would mean nothing after an import.
struct ExportTag {
    std::string interest_name;
    std::string name;
    std::string display_name;
    std::optional<std::string> description;
    float weight = 1.0f;
    std::string source;
};

// Joins a tag and a cluster by their names. The import drops a link when either name is not among
// the document's own rows.
struct ExportTagCluster {
    std::string tag_name;
    std::string cluster_name;
    float weight = 1.0f;
    std::string source;
};

// The whole document. The export leaves version at its default of 1, the one value the import
// accepts, so a change of format has to touch both sides.
struct MemProfileExport {
    std::uint32_t version = 1;
    std::string exported_at;
    ExportProfile profile;
    std::vector<ExportEntry> interests;
    std::vector<ExportCluster> clusters;
    std::vector<ExportTag> tags;
    std::vector<ExportTagCluster> tag_clusters;
    Bounds bounds;
};

}  // namespace
}  // namespace quorlen::memory::profile

namespace quorlen::fields {
namespace mp = quorlen::memory::profile;

// Bounds bring their own JSON functions instead of a field record. On failure the value is marked
// in the context, so that the error can be given a place in the text.
template <>
struct Codec<mp::Bounds> {
    static Result<mp::Bounds> read(const Json& v, ReadContext& ctx) {
        auto r = mp::bounds_from_json(v);
        if (!r) ctx.at(v);
        return r;
    }
    static Json to_json(const mp::Bounds& b) { return mp::bounds_to_json(b); }
};

// The key strings here and in the records below are the document format. Renaming one would make
// documents exported earlier unreadable although their version still matches.
template <>
struct Record<mp::ExportProfile> {
    static constexpr const char* name = "ExportProfile";
    static constexpr auto list = std::tuple{
        required("identityDescriptor", &mp::ExportProfile::identity_descriptor),
        required("primaryDomains", &mp::ExportProfile::primary_domains),
        optional("workingStyleHints", &mp::ExportProfile::working_style_hints),
        required("stability", &mp::ExportProfile::stability), required("setupMode", &mp::ExportProfile::setup_mode)};
};
template <>
struct Record<mp::ExportEntry> {
    static constexpr const char* name = "ExportInterest";
    static constexpr auto list = std::tuple{
        required("name", &mp::ExportEntry::name), required("displayName", &mp::ExportEntry::display_name),
        required("description", &mp::ExportEntry::description), required("weight", &mp::ExportEntry::weight),
        required("source", &mp::ExportEntry::source)};
};
template <>
struct Record<mp::ExportCluster> {
    static constexpr const char* name = "ExportCluster";
    static constexpr auto list = std::tuple{
        required("name", &mp::ExportCluster::name), required("displayName", &mp::ExportCluster::display_name),
        required("description", &mp::ExportCluster::description), required("weight", &mp::ExportCluster::weight),
        required("source", &mp::ExportCluster::source)};
};
// The description is optional here, unlike in interests and clusters, because a tag's column may
// be null.
template <>
struct Record<mp::ExportTag> {
    static constexpr const char* name = "ExportTag";
    static constexpr auto list = std::tuple{
        required("interestName", &mp::ExportTag::interest_name), required("name", &mp::ExportTag::name),
        required("displayName", &mp::ExportTag::display_name), optional("description", &mp::ExportTag::description),
        required("weight", &mp::ExportTag::weight), required("source", &mp::ExportTag::source)};
};
template <>
struct Record<mp::ExportTagCluster> {
    static constexpr const char* name = "ExportTagCluster";
    static constexpr auto list = std::tuple{
        required("tagName", &mp::ExportTagCluster::tag_name), required("clusterName", &mp::ExportTagCluster::cluster_name),
        required("weight", &mp::ExportTagCluster::weight), required("source", &mp::ExportTagCluster::source)};
};
// The lists are required like the other fields, so a document without tags must still have the key
// "tags", with an empty list.
template <>
struct Record<mp::MemProfileExport> {
    static constexpr const char* name = "MemProfileExport";
    static constexpr auto list = std::tuple{
        required("version", &mp::MemProfileExport::version), required("exportedAt", &mp::MemProfileExport::exported_at),
        required("profile", &mp::MemProfileExport::profile), required("interests", &mp::MemProfileExport::interests),
        required("clusters", &mp::MemProfileExport::clusters), required("tags", &mp::MemProfileExport::tags),
        required("tagClusters", &mp::MemProfileExport::tag_clusters), required("bounds", &mp::MemProfileExport::bounds)};
};
}  // namespace quorlen::fields

namespace quorlen::memory::profile {
namespace {

std::pair<std::size_t, std::size_t> end_position(std::string_view text) {
    std::size_t line = 1, column = 0;
    for (char c : text) {
        if (c == '\n') {
            ++line;
            column = 0;
        } else {
            ++column;
        }
    }
    return {line, column};
}

// Reads in up to two passes. The first keeps no positions, and its result is returned when the
// document is good. A document that parses but does not fit the records is parsed again with
// positions, just to say where it went wrong.
Result<MemProfileExport> read_document(std::string_view text) {
    StrictJsonOptions options;
    // A repeated key is refused, so the result cannot depend on which of two values is taken.
    options.base.allow_duplicate_keys = false;
    options.max_nesting = 128;
    auto document = QTRY(parse_json_strict(text, options));
    fields::ReadContext ctx;
    auto doc = fields::Codec<MemProfileExport>::read(document, ctx);
    if (doc) return doc;
    JsonPositions positions;
    options.positions = &positions;
    auto located = parse_json_strict(text, options);
    fields::ReadContext where{&positions, std::nullopt};
    // The value is thrown away; this second read is done for the position it leaves in the
    // context. The message still comes from the first read.
    if (located) (void)fields::Codec<MemProfileExport>::read(*located, where);
    auto [line, column] = where.where ? *where.where : end_position(text);
    return fail(doc.error() + " at line " + std::to_string(line) + " column " + std::to_string(column));
}

constexpr const char* kTransferLog = "quorlen::memory::profile";

// The id of the interest named `name`, made as a retired interest when there is none (only an
// import without overwrite can find one already there).
Result<std::string> retired_home_interest(db::Connection& tx, const std::string& name, const std::string& now) {
    // A match is taken whether it is active or retired, and its row is left as it is.
    auto existing = QTRY(tx.query_text("SELECT id FROM mem_interests WHERE name = ?1", name));
    if (existing) return std::move(*existing);
    const std::string id = uuid_v4();
    // The name doubles as the display name, as the document says nothing more about this interest.
    // With is_active at 0 the row stays out of the next export's interest list, while its active
    // tags are still exported under its name.
    QCHECK(tx.execute(
        "INSERT INTO mem_interests (id, name, display_name, description, weight, source, is_active, created_at, "
        "updated_at) VALUES (?1, ?2, ?2, '', 1.0, 'user_declared', 0, ?3, ?3)",
        id, name, now));
    return id;
}

}  // namespace

Result<std::string> export_profile(db::Connection& conn) {
    auto profile = read_user_profile(conn);
    if (!profile) return fail(answer_message("mem_profile_export", profile.error()));
    // The outer result says whether the query worked, the inner one whether there is a profile
    // row. A missing row is an error here, not an empty document.
    if (!*profile) return fail("No profile found — complete memory setup first");
    auto interests = list_active_interests(conn);
    if (!interests) return fail(answer_message("mem_profile_export", interests.error()));

    MemProfileExport doc;
    doc.profile = {(*profile)->identity_descriptor, (*profile)->primary_domains, (*profile)->working_style_hints,
                   (*profile)->stability, (*profile)->setup_mode};
    for (const auto& i : *interests) doc.interests.push_back({i.name, i.display_name, i.description, i.weight, i.source});

    // Rows in the order they were stored, so that one vocabulary always gives one document.
    auto clusters = conn.prepare(std::string("SELECT ") + kInterestColumns + " FROM mem_clusters ORDER BY rowid");
    if (!clusters) return fail(clusters.error());
    while (true) {
        auto has = clusters->step();
        if (!has) return fail(has.error());
        if (!*has) break;
        auto row = map_interest_cluster_row(*clusters);
        // A row that cannot be mapped is passed over like a retired one, so it does not stop the
        // export.
        if (!row || row->is_active == 0) continue;
        doc.clusters.push_back({row->name, row->display_name, row->description, row->weight, row->source});
    }
    // The join does not ask for an active interest. An active tag of a retired interest is
    // therefore exported with a home name that the interest list lacks, and the import has a case
    // for just that.
    auto tags = conn.prepare(
        "SELECT t.name, t.display_name, t.description, t.weight, t.source, i.name FROM mem_tags t "
        "JOIN mem_interests i ON i.id = t.interest_id WHERE t.is_active = 1 ORDER BY t.rowid");
    if (!tags) return fail(tags.error());
    while (true) {
        auto has = tags->step();
        if (!has) return fail(has.error());
        if (!*has) break;
        auto weight = column_f32(*tags, 3);
        if (!weight) continue;
        // The interest's name is the last column of the query but the first field of the struct,
        // so changing either order means changing these indexes.
        doc.tags.push_back({tags->get_text(5), tags->get_text(0), tags->get_text(1), tags->get_opt_text(2), *weight,
                            tags->get_text(4)});
    }
    // Both ends must be active, in keeping with the tag and cluster lists above.
    auto links = conn.prepare(
        "SELECT t.name, c.name, mtc.weight, mtc.source FROM mem_tag_clusters mtc "
        "JOIN mem_tags t ON t.id = mtc.tag_id AND t.is_active = 1 "
        "JOIN mem_clusters c ON c.id = mtc.cluster_id AND c.is_active = 1 ORDER BY mtc.rowid");
    if (!links) return fail(links.error());
    while (true) {
        auto has = links->step();
        if (!has) return fail(has.error());
        if (!*has) break;
        auto weight = column_f32(*links, 2);
        if (!weight) continue;
        doc.tag_clusters.push_back({links->get_text(0), links->get_text(1), *weight, links->get_text(3)});
    }
    doc.bounds = QTRY(load_bounds(conn));
    doc.exported_at = now_rfc3339();
    return dump_json(fields::Codec<MemProfileExport>::to_json(doc), true);
}

Result<void> import_profile(db::DbState& db_state, std::string_view json_text, bool overwrite) {
    auto read = read_document(json_text);
    if (!read) return fail("Invalid profile JSON: " + read.error());
    const MemProfileExport& doc = *read;
    // Checked after the records have been read, so a document of another version with another
    // shape fails as invalid JSON before it gets here.
    if (doc.version != 1) return fail("Unsupported profile version " + std::to_string(doc.version));
    // The bounds go in as they stand only when they would pass the bounds form too: a document
    // may not store limits that the form itself refuses.
    if (auto refused = validate_bounds(doc.bounds)) return fail(*refused);

    {
        // This lock must end with its scope: the vector pass further down takes the same lock
        // itself.
        auto conn = db_state.conn.lock();
        if (!conn) return fail(conn.error());
        auto& c = **conn;
        if (!overwrite) {
            // Just the profile row decides whether a profile exists. Interests may be present
            // without one, and then the import adds to them.
            auto count = c.query_int("SELECT COUNT(*) FROM mem_user_profile");
            if (!count) return fail(count.error());
            if (count->value_or(0) > 0) return fail("Profile already exists. Set overwrite=true to replace it.");
        }
        auto written = db::with_transaction(c, [&](db::Connection& tx) -> Result<void> {
            if (overwrite) {
                // Rows that refer to tags, clusters and interests go before the rows they refer
                // to. The profile row has to go because the insert below uses the fixed id 1.
                // Content chunks are kept; the elements are queued for tagging again at the end.
                // The old settings go as well, so that a key the document's bounds do not write
                // cannot live on.
                QCHECK(tx.exec(
                    "DELETE FROM mem_tag_clusters; DELETE FROM mem_chunk_tags; DELETE FROM mem_tagging_jobs; "
                    "DELETE FROM mem_tags; DELETE FROM mem_clusters; DELETE FROM mem_interests; "
                    "DELETE FROM mem_user_profile; "
                    "DELETE FROM embeddings WHERE parent_kind IN ('mem_interest', 'mem_cluster', 'mem_tag'); "
                    "DELETE FROM app_settings WHERE key LIKE 'mem.bounds.%' OR key LIKE 'mem.retrieval.%' "
                    "OR key LIKE 'mem.hybrid.%';"));
                // The counter lives in memory, so a rollback further on does not take this step
                // back. The cost is one needless advance.
                advance_embedding_generation();
            }
            // Taken once, so that the rows of one import share a single timestamp.
            const std::string now = now_rfc3339();
            const auto& p = doc.profile;
            QCHECK(tx.execute(
                "INSERT INTO mem_user_profile (id, identity_descriptor, primary_domains, working_style_hints, "
                "stability, setup_mode, created_at, updated_at) VALUES (1, ?1, ?2, ?3, ?4, ?5, ?6, ?6)",
                p.identity_descriptor, p.primary_domains, p.working_style_hints, static_cast<double>(p.stability),
                p.setup_mode, now));
            // These map a document name to the id its row gets here. Tags need the interest map,
            // and links need the tag and cluster maps, which fixes the order of the loops below.
            std::map<std::string, std::string> interest_ids, cluster_ids, tag_ids;
            // The generic parameter lets one body serve both entry types, whose fields have the
            // same names. The table name is joined into the SQL because SQLite cannot bind one as
            // a parameter; it comes from the two literals below, not from the document.
            auto insert_entry = [&](const char* table, const auto& e, std::map<std::string, std::string>& ids) -> Result<void> {
                const std::string id = uuid_v4();
                QCHECK(tx.execute(std::string("INSERT INTO ") + table +
                                      " (id, name, display_name, description, weight, source, is_active, created_at, "
                                      "updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, 1, ?7, ?7)",
                                  id, e.name, e.display_name, e.description, static_cast<double>(e.weight), e.source, now));
                ids[e.name] = id;
                return {};
            };
            for (const auto& i : doc.interests) QCHECK(insert_entry("mem_interests", i, interest_ids));
            for (const auto& cl : doc.clusters) QCHECK(insert_entry("mem_clusters", cl, cluster_ids));
            for (const auto& t : doc.tags) {
                auto home = interest_ids.find(t.interest_name);
                if (home == interest_ids.end()) {
                    // The export lists active interests only, so a tag whose home interest was
                    // retired names one the document lacks: it keeps a retired home of that name.
                    auto kept = retired_home_interest(tx, t.interest_name, now);
                    if (!kept) return fail(kept.error());
                    log::info(kTransferLog, "Import: tag '{}' keeps its retired home interest '{}'", t.name, t.interest_name);
                    // Remembered under its name, so that further tags with the same home find it
                    // in the map.
                    home = interest_ids.emplace(t.interest_name, *kept).first;
                }
                const std::string id = uuid_v4();
                // The use count starts again at 0, as the document does not carry one, and the tag
                // is active because the export lists active tags alone.
                QCHECK(tx.execute(
                    "INSERT INTO mem_tags (id, interest_id, name, display_name, description, weight, use_count, source, "
                    "is_active, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, 0, ?7, 1, ?8, ?8)",
                    id, home->second, t.name, t.display_name, t.description, static_cast<double>(t.weight), t.source, now));
                tag_ids[t.name] = id;
            }
            for (const auto& link : doc.tag_clusters) {
                auto tag = tag_ids.find(link.tag_name);
                auto cluster = cluster_ids.find(link.cluster_name);
                // A link with an unknown end is left out without failing the import. This can come
                // from a hand-edited document, or from an export that passed over a tag whose
                // weight could not be read.
                if (tag == tag_ids.end() || cluster == cluster_ids.end()) continue;
                // OR IGNORE drops a link that would break a uniqueness rule, where a plain insert
                // would fail and end the whole import.
                QCHECK(tx.execute(
                    "INSERT OR IGNORE INTO mem_tag_clusters (tag_id, cluster_id, weight, source, created_at) "
                    "VALUES (?1, ?2, ?3, ?4, ?5)",
                    tag->second, cluster->second, static_cast<double>(link.weight), link.source, now));
            }
            return {};
        });
        if (!written) return fail(written.error());
    }
    {
        auto conn = db_state.conn.lock();
        if (!conn) return fail(conn.error());
        // The vocabulary is already committed at this point, so an error here returns with the new
        // rows in place.
        QCHECK(save_bounds(doc.bounds, **conn));
    }
    // The document carries no vectors, and without them the imported tags can neither tag nor be
    // found. They are made before the elements are queued, so the tagging worker finds them; with
    // no model to be had they come when it first loads.
    if (auto embedded = embed_missing_vocabulary_vectors(db_state); !embedded)
        log::warn(kTransferLog, "Import: the imported vocabulary has no vectors yet: {}", embedded.error());
    {
        auto conn = db_state.conn.lock();
        if (!conn) return fail(conn.error());
        auto& c = **conn;
        // A null flag counts as not excluded, so elements on which it was never set are queued
        // too.
        auto stmt = c.prepare("SELECT id FROM elements WHERE exclude_from_memory = 0 OR exclude_from_memory IS NULL");
        if (!stmt) return fail(stmt.error());
        std::vector<std::string> ids;
        while (true) {
            auto has = stmt->step();
            if (!has) {
                // A read that breaks off partway still queues the ids collected so far; it is an
                // error when there are none.
                if (ids.empty()) return fail(has.error());
                break;
            }
            if (!*has) break;
            // The ids are collected first and queued afterwards, so the table is not being read
            // while jobs are written.
            if (stmt->column_type(0) == SQLITE_TEXT) ids.push_back(stmt->get_text(0));
        }
        // The result is dropped on purpose: one element that cannot be queued must not hold back
        // the others, and one with a pending job needs no second.
        for (const auto& id : ids) (void)enqueue_tagging_job(c, id, "ingest");
    }
    // Comes after the jobs are written and the lock scope has closed, so a woken worker can find
    // the jobs and take the lock.
    wake_tagger_worker();
    return {};
}

// Goes further than an import with overwrite: the content chunks go too, and vectors are matched
// by a pattern instead of the three vocabulary kinds. The bounds settings stay as they are.
Result<void> clear_memory(db::Connection& conn) {
    return db::with_transaction(conn, [](db::Connection& tx) -> Result<void> {
        // As in the import, the counter moves when vectors are about to be deleted, and does so
        // even if the deletes then fail.
        advance_embedding_generation();
        return tx.exec(
            "DELETE FROM mem_tagging_jobs; DELETE FROM mem_chunk_tags; DELETE FROM mem_content_chunks; "
            "DELETE FROM mem_tag_clusters; DELETE FROM mem_tags; DELETE FROM mem_clusters; DELETE FROM mem_interests; "
            "DELETE FROM mem_user_profile; DELETE FROM embeddings WHERE parent_kind LIKE 'mem_%';");
    });
}

}  // namespace quorlen::memory::profile
