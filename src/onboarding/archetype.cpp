// Archetype packs: the strict reader of the pack files and the apply that seeds the memory
// profile, interests, tags, clusters and memberships from one of them.
#include <map>

#include "core/fs.h"
#include "core/json_record.h"
#include "core/log.h"
#include "core/time.h"
#include "core/utf8.h"
#include "core/uuid.h"
#include "db/app_settings.h"
#include "lib/command.h"
#include "llm/cloud_registry.h"
#include "onboarding/onboarding.h"

namespace quorlen::onboarding {
namespace {

// Turns an archetype pack's JSON into structs and writes them into the memory tables.
// parse_archetype_pack opens the root record and passes each nested list to read_list with the
// reader of its element, so the first bad value ends the whole read. Applying runs in a fixed
// order, profile, then interests with their tags, then clusters, because memberships need the ids
// of tags written earlier. Both the command and the launch step load the pack before they lock the
// shared connection, then store rows and version in one transaction. A repeated apply overwrites
// the profile text but leaves rows whose insert is ignored as they were.
constexpr const char* kCommandsTarget = "quorlen_desktop_lib::archetype::commands";
constexpr const char* kStartupTarget = "quorlen_desktop_lib";

// One loop serves strings and records alike, since the element reader comes in as a function
// pointer. An empty array gives an empty vector, while a value that is not an array, null
// included, is an error. QTRY returns at the first bad item, so a caller does not get a partly
// filled list.
template <class T>
Result<std::vector<T>> read_list(const Json& value, Result<T> (*read)(const Json&)) {
    if (!value.is_array()) return fail("invalid type: " + json_type_name(value) + ", expected a sequence");
    std::vector<T> out;
    for (const auto& item : value) out.push_back(QTRY(read(item)));
    return out;
}

// Fixes the type of from_json so that it has the signature read_list takes.
Result<std::string> read_string(const Json& v) { return from_json<std::string>(v); }

Result<PackTag> read_tag(const Json& v) {
    // Keep this list equal to the fields read below it; the other record readers pair the two in
    // the same way.
    auto rec = QTRY(JsonRecord::open(v, "struct PackTag", {"name", "display", "description"}));
    auto f0 = QTRY(rec.required<std::string>("name"));
    auto f1 = QTRY(rec.required<std::string>("display"));
    auto f2 = QTRY(rec.required<std::string>("description"));
    return PackTag{std::move(f0), std::move(f1), std::move(f2)};
}

Result<PackInterest> read_interest(const Json& v) {
    auto rec = QTRY(JsonRecord::open(v, "struct PackInterest", {"name", "display", "description", "domain", "weight", "tags"}));
    PackInterest i;
    i.name = QTRY(rec.required<std::string>("name"));
    i.display = QTRY(rec.required<std::string>("display"));
    i.description = QTRY(rec.required<std::string>("description"));
    i.domain = QTRY(rec.required<std::string>("domain"));
    i.weight = QTRY(rec.required<double>("weight"));
    // required_any hands over the raw JSON and read_list gives it a type. An interest without tags
    // still has to carry an empty array, and one bad tag fails the interest and with it the pack.
    i.tags = QTRY(read_list<PackTag>(QTRY(rec.required_any("tags")), read_tag));
    return i;
}

// tagNames stay plain strings here. Whether a tag of that name exists in the pack is settled
// later, when apply_archetype_pack looks each one up.
Result<PackCluster> read_cluster(const Json& v) {
    auto rec = QTRY(JsonRecord::open(v, "struct PackCluster", {"name", "display", "description", "tagNames", "weight"}));
    PackCluster c;
    c.name = QTRY(rec.required<std::string>("name"));
    c.display = QTRY(rec.required<std::string>("display"));
    c.description = QTRY(rec.required<std::string>("description"));
    c.tagNames = QTRY(read_list<std::string>(QTRY(rec.required_any("tagNames")), read_string));
    c.weight = QTRY(rec.required<double>("weight"));
    return c;
}

// A table name cannot be a bound parameter, so it is pasted into the SQL and must be a literal
// from this code, not text from a pack; the name to look up is bound. A missing row is an error
// here, not an empty result.
Result<std::string> id_by_name(db::Connection& conn, const char* table, const std::string& name) {
    auto id = QTRY(conn.query_text(fmt::format("SELECT id FROM {} WHERE name = ?1", table), name));
    if (!id) return fail("Query returned no rows");
    return *id;
}

// Adds an interest or a cluster of the pack (the two tables share these columns) unless one of
// that name is there already; the id of the row of that name.
Result<std::string> add_declared_row(db::Connection& conn, const char* table, const std::string& name,
                                     const std::string& display, const std::string& description, double weight,
                                     const std::string& now, const std::string& pack_id) {
    // The new uuid reaches the table only when the insert goes in. When it is ignored, the row
    // already there keeps its id, texts and weight.
    QCHECK(conn.execute(fmt::format("INSERT OR IGNORE INTO {} (id, name, display_name, description, weight, source, "
                                    "is_active, created_at, updated_at, added_by_archetype_id) "
                                    "VALUES (?1, ?2, ?3, ?4, ?5, 'user_declared', 1, ?6, ?6, ?7)",
                                    table),
                        uuid_v4(), name, display, description, weight, now, pack_id));
    // The id is read back because of ignored inserts: the row then has an older id than the uuid
    // made above, and tags or memberships written with the new uuid would point at no row.
    return id_by_name(conn, table, name);
}

}  // namespace

// The lists keep the order they have in the JSON, and that order becomes the order of the inserts
// in apply_archetype_pack.
Result<ArchetypePack> parse_archetype_pack(std::string_view text) {
    JsonReadOptions options;
    options.allow_bom = false;
    options.allow_duplicate_keys = false;
    auto value = QTRY(parse_json(text, options));
    auto rec = QTRY(JsonRecord::open(value, "struct ArchetypePack",
                                     {"id", "displayName", "emoji", "previewBlurb", "identityTemplate", "domains",
                                      "packVersion", "interests", "clusters"}));
    ArchetypePack p;
    p.id = QTRY(rec.required<std::string>("id"));
    p.displayName = QTRY(rec.required<std::string>("displayName"));
    p.emoji = QTRY(rec.required<std::string>("emoji"));
    p.previewBlurb = QTRY(rec.required<std::string>("previewBlurb"));
    p.identityTemplate = QTRY(rec.required<std::string>("identityTemplate"));
    p.domains = QTRY(read_list<std::string>(QTRY(rec.required_any("domains")), read_string));
    p.packVersion = QTRY(rec.required<std::string>("packVersion"));
    p.interests = QTRY(read_list<PackInterest>(QTRY(rec.required_any("interests")), read_interest));
    p.clusters = QTRY(read_list<PackCluster>(QTRY(rec.required_any("clusters")), read_cluster));
    return p;
}

Result<ArchetypePack> load_archetype_pack(const std::filesystem::path& resource_root, const std::string& archetype_id) {
    // Built ahead of the check because the refusal names it too; no file is touched until the
    // identifier has passed.
    const std::string relative = "resources/archetype_packs/" + archetype_id + ".json";
    // The identifier names a file in the packs folder and nothing else.
    if (archetype_id.find_first_of("/\\") != std::string::npos || archetype_id.empty() || archetype_id == "." ||
        archetype_id == "..")
        return fail("failed to resolve " + relative + ": the archetype identifier must not contain a path separator");
    auto text = read_file(resource_root / relative);
    if (!text) return fail("failed to read pack " + archetype_id + ": " + text.error());
    // Checked before parsing, so that a file in another encoding is reported as a read failure and
    // not as a syntax error.
    if (!is_valid_utf8(*text)) return fail("failed to read pack " + archetype_id + ": stream did not contain valid UTF-8");
    auto pack = parse_archetype_pack(*text);
    if (!pack) return fail("failed to parse pack " + archetype_id + ": " + pack.error());
    return pack;
}

// Finds the resource folder and leaves the identifier check to the overload above. If the folder
// cannot be found, the error names the pack file that was wanted.
Result<ArchetypePack> load_archetype_pack(const std::string& archetype_id) {
    auto root = llm::resolve_resource("");
    if (!root) return fail("failed to resolve resources/archetype_packs/" + archetype_id + ".json: " + root.error());
    return load_archetype_pack(*root, archetype_id);
}

// Returns at the first failing statement without undoing the earlier ones, so the rollback is left
// to the caller's transaction.
Status apply_archetype_pack(db::Connection& conn, const ArchetypePack& pack) {
    // This is success, not an error, so apply_archetype_pack_in_transaction goes on to record the
    // version for such a pack.
    if (pack.id == "other") {
        log::info(kArchetypeLogTarget, "archetype is 'other' — skipping pack application");
        return {};
    }
    // Returns before the profile is touched, so the identity text, domains and clusters of such a
    // pack are not written either.
    if (pack.interests.empty()) {
        log::info(kArchetypeLogTarget, "pack is a stub with no interests — skipping inserts archetype={}", pack.id);
        return {};
    }
    // Taken once, so that the rows of one apply share the same timestamp.
    const std::string now = now_rfc3339();
    // The whole list goes into one column as JSON text: the domains a and b become ["a","b"].
    const std::string domains = nlohmann::json(pack.domains).dump();
    auto profiles = conn.query_int("SELECT COUNT(*) FROM mem_user_profile WHERE id = 1");
    if (profiles && profiles->value_or(0) > 0) {
        // An existing profile gets the pack's identity and domains on each apply, while stability,
        // setup_mode and created_at keep their values.
        QCHECK(conn.execute("UPDATE mem_user_profile SET identity_descriptor = ?1, primary_domains = ?2, updated_at = ?3 WHERE id = 1",
                            pack.identityTemplate, domains, now));
    } else {
        // Stability and setup mode of a new profile are fixed here and do not come from the pack.
        // The id is always 1, the same row the count and the update address.
        QCHECK(conn.execute("INSERT INTO mem_user_profile (id, identity_descriptor, primary_domains, stability, setup_mode, "
                            "created_at, updated_at) VALUES (1, ?1, ?2, 0.7, 'manual', ?3, ?3)",
                            pack.identityTemplate, domains, now));
    }
    // Maps a tag name to its row id, filled by the interests loop and read by the clusters loop.
    // It holds tags of this pack alone, so a cluster cannot reach a tag that is in the table but
    // not listed in the pack.
    std::map<std::string, std::string> tag_ids;
    for (const auto& interest : pack.interests) {
        // The interest goes in before its tags, as each tag row stores the interest's id.
        auto interest_id = QTRY(add_declared_row(conn, "mem_interests", interest.name, interest.display,
                                                 interest.description, interest.weight, now, pack.id));
        for (const auto& tag : interest.tags) {
            // An ignored insert leaves the existing tag as it was, its use_count and interest_id
            // included.
            QCHECK(conn.execute("INSERT OR IGNORE INTO mem_tags (id, interest_id, name, display_name, description, source, is_active, "
                                "use_count, created_at, updated_at, added_by_archetype_id) "
                                "VALUES (?1, ?2, ?3, ?4, ?5, 'user_declared', 1, 0, ?6, ?6, ?7)",
                                uuid_v4(), interest_id, tag.name, tag.display, tag.description, now, pack.id));
            // The lookup and the map key use the bare name, so a name listed under two interests
            // ends up as one entry.
            tag_ids[tag.name] = QTRY(id_by_name(conn, "mem_tags", tag.name));
        }
    }
    // Runs after all interests are done, since a cluster may join tags from several of them. With
    // tag a under the first interest and b under the last, a cluster naming both finds both ids.
    for (const auto& cluster : pack.clusters) {
        auto cluster_id = QTRY(add_declared_row(conn, "mem_clusters", cluster.name, cluster.display,
                                                cluster.description, cluster.weight, now, pack.id));
        for (const auto& tag_name : cluster.tagNames) {
            auto it = tag_ids.find(tag_name);
            // An unknown name costs only that one membership. The cluster row and its other tags
            // stay, and the apply still succeeds.
            if (it == tag_ids.end()) {
                log::warn(kArchetypeLogTarget, "cluster references unknown tag — skipping membership cluster={} tag={}",
                          cluster.name, tag_name);
                continue;
            }
            // Each membership starts at weight 1.0; the cluster's own weight from the pack is
            // stored in mem_clusters. OR IGNORE lets a pair the table refuses as a duplicate pass
            // without ending the apply.
            QCHECK(conn.execute("INSERT OR IGNORE INTO mem_tag_clusters (tag_id, cluster_id, weight, source, created_at, "
                                "added_by_archetype_id) VALUES (?1, ?2, 1.0, 'user_manual', ?3, ?4)",
                                it->second, cluster_id, now, pack.id));
        }
    }
    log::info(kArchetypeLogTarget, "pack applied successfully archetype={}", pack.id);
    return {};
}

// The version goes in with the rows: a failure to record it undoes the apply, so the rows and
// the mark that says they are there never disagree.
Status apply_archetype_pack_in_transaction(db::Connection& conn, const ArchetypePack& pack) {
    return db::with_transaction(conn, [&](db::Connection& c) -> Status {
        QCHECK(apply_archetype_pack(c, pack));
        // reapply_archetype_on_launch reads this same key to decide whether the pack is still to
        // be applied, so both places must spell it alike.
        return db::set_app_setting(c, "profile.archetypePackVersion", pack.packVersion);
    });
}

void reapply_archetype_on_launch(db::DbState& state, const std::filesystem::path& resource_root) {
    std::optional<std::string> archetype, version;
    // The inner block releases the first lock before the pack file is read and before lock is
    // called again further down.
    bool profile_exists = false;
    {
        auto conn = state.conn.lock();
        if (!conn) return;
        // Settings are stored as JSON text, so a stored "writer" with its quotes gives writer,
        // while the bare word is not JSON and gives nothing. A failed query, a missing row and a
        // value that is not a string all give nothing as well.
        auto read = [&](const char* key) -> std::optional<std::string> {
            auto text = (*conn)->query_text("SELECT value FROM app_settings WHERE key = ?1", key);
            if (!text || !*text) return std::nullopt;
            auto value = parse_json(**text);
            if (!value || !value->is_string()) return std::nullopt;
            return value->get<std::string>();
        };
        archetype = read("profile.archetypeId");
        version = read("profile.archetypePackVersion");
        auto count = (*conn)->query_int("SELECT COUNT(*) FROM mem_user_profile WHERE id = 1");
        // A failed count is treated like a missing profile, which leads towards applying the pack.
        profile_exists = count && count->value_or(0) > 0;
    }
    if (!archetype || *archetype == "other") return;
    // Both conditions must hold to skip the work. A recorded version 1.2 without a profile row
    // goes on, and so does a profile row with an empty version.
    if (version && !version->empty() && profile_exists) return;
    auto pack = load_archetype_pack(resource_root, *archetype);
    if (!pack) {
        log::warn(kStartupTarget, "retry: could not load pack {}: {}", *archetype, pack.error());
        return;
    }
    auto conn = state.conn.lock();
    if (!conn) return;
    // A failed apply leaves the recorded version as it was, so the same test lets the next launch
    // try again.
    if (auto applied = apply_archetype_pack_in_transaction(**conn, *pack); !applied) {
        log::warn(kStartupTarget, "retry: pack apply failed for {}: {}", *archetype, applied.error());
        return;
    }
    log::info(kStartupTarget, "retry: pack applied on launch archetype={}", *archetype);
}

// Without a registered DbState the step ends silently; a missing resource folder is logged.
// Neither is reported to the caller.
void archetype_launch_step(lib::AppHandle& app) {
    auto* state = app.states().get<db::DbState>();
    if (!state) return;
    auto root = llm::resolve_resource("");
    if (!root) {
        log::warn(kStartupTarget, "retry: could not find the resource folder: {}", root.error());
        return;
    }
    reapply_archetype_on_launch(*state, *root);
}

void register_archetype_commands(lib::CommandRegistry& registry) {
    registry.async("archetype_apply_pack", [](lib::Invocation& inv) -> Result<Json> {
        auto& state = inv.state<db::DbState>("state");
        auto archetype = inv.arg<std::string>("archetypeId");
        // Answered before a pack is loaded, so no file is read, no row is written and no version
        // is recorded for this choice.
        if (archetype == "other") {
            log::info(kCommandsTarget, "archetype:apply_pack called with 'other' — no-op");
            return Json(nullptr);
        }
        // The file is read and parsed before the lock is taken, so a bad pack fails without
        // touching the database and other users of the connection do not wait for the disk.
        auto pack = QTRY(load_archetype_pack(archetype));
        auto conn = QTRY(state.conn.lock());
        QCHECK(apply_archetype_pack_in_transaction(*conn, pack));
        return Json(nullptr);
    });

    registry.async("archetype_get_pack_counts", [](lib::Invocation& inv) -> Result<Json> {
        auto& state = inv.state<db::DbState>("state");
        auto conn = QTRY(state.conn.lock());
        // A failed query counts as 0 and does not fail the command. The counts cover active rows
        // of any source, not just those a pack added.
        auto count = [&](const char* sql) -> std::int64_t {
            auto n = conn->query_int(sql);
            return n ? n->value_or(0) : 0;
        };
        Json out = Json::object();
        out["interestCount"] = count("SELECT COUNT(*) FROM mem_interests WHERE is_active = 1");
        out["tagCount"] = count("SELECT COUNT(*) FROM mem_tags WHERE is_active = 1");
        out["clusterCount"] = count("SELECT COUNT(*) FROM mem_clusters WHERE is_active = 1");
        return out;
    });
}

// These are defined in onboarding_state.cpp and provider_setup.cpp and are not in the header, so a
// changed signature has to be changed here too.
void register_state_commands(lib::CommandRegistry& registry);
void register_provider_commands(lib::CommandRegistry& registry);

void register_commands(lib::CommandRegistry& registry) {
    register_state_commands(registry);
    register_provider_commands(registry);
    register_archetype_commands(registry);
}

}  // namespace quorlen::onboarding
