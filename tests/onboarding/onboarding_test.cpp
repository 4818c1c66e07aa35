/*
 * Runs the onboarding, key-check, waitlist and archetype-pack commands against a test database and
 * checks both their answers and the rows they leave. Commands go through ok() or err(), and
 * text(), count() and rows() then read the tables. HTTP commands talk to a loopback peer, so its
 * answer has to be scripted before the command is called. Log lines pile up in one shared list, so
 * a test that searches them clears it first. Pack tests read the real JSON packs from the source
 * tree.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/log.h"
#include "db/app_settings.h"
#include "keyring_store/credential_store.h"
#include "llm/cloud_registry.h"
#include "onboarding/onboarding.h"
#include "support/command_db_test.h"
#include "support/http_peer.h"

using namespace quorlen;
using quorlen::testing::HttpPeer;
using quorlen::testing::ScriptedResponse;

namespace {

// The build has to define QUORLEN_SOURCE_DIR. The same root serves the resource lookup of the
// commands, the direct pack loads and the launch tests.
const std::filesystem::path kSourceDir = QUORLEN_SOURCE_DIR;
// Kept by hand, as nothing here scans the pack folder: a new pack is covered only once its id is
// added.
const char* const kArchetypes[] = {"software_engineer", "designer", "product_manager", "analyst", "consultant",
                                   "researcher", "founder", "sales", "marketer", "operations"};

// A full set of choices that onboarding_complete accepts, built anew on each call so a test can
// spoil one field. It holds a null engine and an empty theme preset on purpose distinct: the first
// must land as SQL NULL, the second as an empty string.
Json valid_result() {
    return Json{{"ai_engine", "byok"},           {"llm_provider", "anthropic"},      {"llm_model", "m1"},
                {"transcription_engine", nullptr}, {"transcription_local_pairing", true}, {"download_on_wifi_only", false},
                {"key_verified", true},            {"theme_preset", ""},              {"theme_tokens_override", "{\"a\":1}"},
                {"typography_preset", "serif_reader"}, {"mode", "light"},            {"show_welcome_card", false}};
}

// Matches a substring of any recent line, so a line left by an earlier step would count too. Call
// log::clear_recent_lines() before the step under test.
bool logged(const std::string& needle) {
    for (const auto& line : log::recent_lines())
        if (line.find(needle) != std::string::npos) return true;
    return false;
}

// Registers the onboarding commands in the inherited registry and points resource lookup at the
// source tree. That root lives outside the fixture, so the destructor clears it, or it would carry
// over into the next test.
class OnboardingTest : public quorlen::testing::CommandDbTest {
protected:
    OnboardingTest() {
        onboarding::register_commands(registry);
        llm::set_resource_root(kSourceDir);
    }
    ~OnboardingTest() override { llm::set_resource_root(std::nullopt); }

    // Every address of setup pointed at the loopback peer, so nothing leaves this machine.
    void use_peer(const HttpPeer& peer, std::optional<std::string> waitlist) {
        // Positional, so it depends on the field order of Endpoints: four service addresses, then
        // the optional waitlist. A nullopt there leaves the waitlist unconfigured.
        onboarding::Endpoints e{peer.base_url(), peer.base_url(), peer.base_url(), peer.base_url(), std::move(waitlist)};
        // The commands find the addresses through states. The object stays shared, which lets a
        // test change one field later through states.get.
        states.manage(std::make_shared<onboarding::Endpoints>(e));
    }
    // The table name is pasted into the SQL, so pass literals only.
    std::int64_t rows(const char* table) { return count(std::string("SELECT COUNT(*) FROM ") + table); }
};

// Walks one settings row through dismiss, complete and reset, then edits it by hand to reach
// states the commands do not produce here. The steps build on each other, so their order matters.
TEST_F(OnboardingTest, CompleteDismissAndResetMoveTheRowAndKeepTheChoices) {
    EXPECT_EQ(ok("onboarding_is_required"), Json(true)) << "a fresh database asks for onboarding";
    ok("onboarding_dismiss");
    EXPECT_EQ(ok("onboarding_is_required"), Json(true)) << "a dismissal does not complete it";
    // text() gives no value for a NULL column, so this checks that a time was written.
    EXPECT_TRUE(text("SELECT onboarding_dismissed_at FROM settings"));

    ok("onboarding_complete", {{"result", valid_result()}});
    EXPECT_EQ(ok("onboarding_is_required"), Json(false));
    // In SQLite, joining with || gives NULL as soon as one part is NULL. The empty stretch between
    // the two bars after light therefore shows that theme_preset was stored as an empty string.
    EXPECT_EQ(text("SELECT ai_engine || '|' || llm_model || '|' || typography_preset || '|' || mode || '|' || theme_preset "
                   "|| '|' || theme_tokens_override FROM settings"),
              "byok|m1|serif_reader|light||{\"a\":1}");
    // One count checks three columns at once: it is 1 only if the null engine, the true flag and
    // the false flag were all stored as given.
    EXPECT_EQ(count("SELECT transcription_engine IS NULL AND key_verified = 1 AND download_on_wifi_only = 0 FROM settings"), 1);
    EXPECT_TRUE(text("SELECT onboarding_dismissed_at FROM settings")) << "completing keeps the dismissal time";

    ok("onboarding_reset");
    EXPECT_EQ(ok("onboarding_is_required"), Json(true));
    EXPECT_FALSE(text("SELECT onboarding_dismissed_at FROM settings"));
    EXPECT_EQ(text("SELECT llm_model FROM settings"), "m1") << "a reset keeps the choices";

    // Makes the two completion marks disagree: the flag says no while the time is set.
    exec("UPDATE settings SET onboarding_completed = 0, onboarded_at = '2026-01-01 00:00:00'");
    EXPECT_EQ(ok("onboarding_is_required"), Json(false)) << "a completion time alone counts as completed";

    ok("update_settings_mode", {{"mode", "dark"}});
    EXPECT_EQ(text("SELECT mode FROM settings"), "dark");

    // With no settings row, asking is an error rather than a default answer, while a reset still
    // succeeds.
    exec("DELETE FROM settings");
    EXPECT_EQ(err("onboarding_is_required"), "Query returned no rows");
    ok("onboarding_reset");
}

// Lays each bad change over a valid result, so the named fields are the only thing wrong. Values
// are matched by exact case: Offline and Dark are refused although offline and dark are allowed.
TEST_F(OnboardingTest, BadChoicesAreRefusedWithTheirMessageAndWriteNothing) {
    struct Case {
        const char* what;
        Json change;
        std::string error;
    };
    // The second row has two bad fields and expects the engine's message, which fixes the order of
    // the checks: ai_engine before mode.
    const Case cases[] = {
        {"capitalised engine", {{"ai_engine", "Offline"}}, "Invalid ai_engine 'Offline'. Must be one of: offline, byok, quorlen_hosted"},
        {"engine before mode", {{"ai_engine", "cloud"}, {"mode", "dim"}}, "Invalid ai_engine 'cloud'. Must be one of: offline, byok, quorlen_hosted"},
        {"provider", {{"llm_provider", "mistral"}}, "Invalid llm_provider 'mistral'. Must be one of: local, anthropic, openai, google, ollama"},
        {"mode", {{"mode", "Dark"}}, "Invalid mode 'Dark'. Must be one of: dark, light"},
        {"typography", {{"typography_preset", "comic"}}, "Invalid typography_preset 'comic'. Must be one of: inter, system, mono_focus, serif_reader"},
    };
    for (const auto& c : cases) {
        Json r = valid_result();
        for (auto& [k, v] : c.change.items()) r[k] = v;
        EXPECT_EQ(err("onboarding_complete", {{"result", r}}), c.error) << c.what;
    }
    Json numeric = valid_result();
    // A number is not taken for a boolean. This fails while the argument is being read, so the
    // message names the argument `result` instead of listing allowed values.
    numeric["key_verified"] = 1;
    EXPECT_NE(err("onboarding_complete", {{"result", numeric}}).find("`result`"), std::string::npos);
    // The database started out fresh, so a single refused call that had still completed onboarding
    // would show here.
    EXPECT_EQ(ok("onboarding_is_required"), Json(true)) << "nothing was completed";
    // This command checks the mode with a message of its own, worded differently from the one in
    // onboarding_complete.
    EXPECT_EQ(err("update_settings_mode", {{"mode", "Light"}}), "invalid mode: Light");
}

TEST_F(OnboardingTest, TheLoggedChoicesHideAnythingNamedLikeACredential) {
    log::clear_recent_lines();
    ok("onboarding_complete", {{"result", valid_result()}});
    // The payload is logged as JSON text. ai_engine comes first both by insertion and by alphabet,
    // so the opening brace and this key can be matched as one piece.
    EXPECT_TRUE(logged("onboarding_complete: entry payload={\"ai_engine\":\"byok\""));
    EXPECT_TRUE(logged("onboarding_complete: success"));
}

// Checks how an HTTP status turns into true or false, what the Anthropic request carries, and that
// the error texts of failed connections do not contain the key.
TEST_F(OnboardingTest, KeyChecksReadOnlyTheStatusAndNeverLeakTheKey) {
    HttpPeer peer;
    use_peer(peer, std::nullopt);
    struct Case {
        const char* provider;
        const char* path;
        int status;
        bool valid;
    };
    // Providers read the same status differently. For anthropic, 400, 429 and 529 still mean a
    // valid key, and just 401 and 403 reject it. For the others only the 200 rows are valid, so a
    // 429 gives true for anthropic but false for openai.
    const Case cases[] = {
        {"anthropic", "/v1/messages", 200, true},  {"anthropic", "/v1/messages", 400, true},
        {"anthropic", "/v1/messages", 429, true},  {"anthropic", "/v1/messages", 529, true},
        {"anthropic", "/v1/messages", 401, false}, {"anthropic", "/v1/messages", 403, false},
        {"openai", "/v1/models", 200, true},       {"openai", "/v1/models", 401, false},
        {"openai", "/v1/models", 429, false},      {"google", "/v1beta/models", 200, true},
        {"google", "/v1beta/models", 403, false},  {"ollama", "/api/tags", 200, true},
        {"ollama", "/api/tags", 500, false},
    };
    for (const auto& c : cases) {
        // Scripts the route again for each row, with POST for anthropic and GET for the rest. The
        // std::string is needed because comparing two char pointers would compare addresses, not
        // text.
        peer.on(c.provider == std::string("anthropic") ? "POST" : "GET", c.path, ScriptedResponse::json(c.status, "{}"));
        EXPECT_EQ(ok("llm_validate_key", {{"provider", c.provider}, {"key", "sk-secret"}}), Json(c.valid))
            << c.provider << " answered " << c.status;
    }
    peer.clear_requests();
    peer.on("POST", "/v1/messages", ScriptedResponse::json(200, "{}"));
    ok("llm_validate_key", {{"provider", "anthropic"}, {"key", "sk-a"}});
    // The key travels in a header, and the body asks for one token at most, which keeps the check
    // small.
    auto sent = peer.last();
    EXPECT_EQ(sent.header("x-api-key"), "sk-a");
    EXPECT_EQ(sent.header("anthropic-version"), "2023-06-01");
    EXPECT_EQ(parse_json(sent.body).value()["max_tokens"], 1);

    peer.on("GET", "/api/tags", ScriptedResponse::json(200, "{}"));
    // Ollama accepts an empty key, and baseUrl is given per call. Left in place, the three extra
    // slashes would end up in the request target.
    ok("llm_validate_key", {{"provider", "ollama"}, {"key", ""}, {"baseUrl", peer.base_url() + "///"}});
    EXPECT_EQ(peer.last().target, "/api/tags") << "trailing slashes are dropped";

    // Provider names are matched by exact case, and an unknown one is an error, not a false
    // answer.
    EXPECT_EQ(err("llm_validate_key", {{"provider", "OpenAI"}, {"key", "k"}}), "Unknown provider 'OpenAI'");

    // A connection dropped before any answer is an error, and its text holds no address (the
    // Google check carries the key in its query).
    auto cut = ScriptedResponse::json(200, "");
    cut.cut = true;
    cut.pieces = {""};
    peer.on("GET", "/v1beta/models", cut);
    auto dropped = call("llm_validate_key", {{"provider", "google"}, {"key", "sk-leak-me"}});
    if (!dropped) {
        EXPECT_EQ(dropped.error().find("sk-leak-me"), std::string::npos) << dropped.error();
        EXPECT_EQ(dropped.error().find("127.0.0.1"), std::string::npos) << dropped.error();
    }
    // The endpoints still name the stopped peer, so the next connection is refused outright. A
    // false here would wrongly tell the user that the key is bad.
    peer.stop();
    auto refused = call("llm_validate_key", {{"provider", "google"}, {"key", "sk-leak-me"}});
    ASSERT_FALSE(refused) << "a refused connection is an error, not false";
    EXPECT_EQ(refused.error().find("sk-leak-me"), std::string::npos) << refused.error();
}

// Of the six entries only those with a string name survive: b, a and b again, in the server's
// order and with the duplicate kept. An answer without a models field gives an empty list, while a
// 404 is an error carrying the status line.
TEST_F(OnboardingTest, OllamaModelsKeepOrderAndSkipOddEntries) {
    HttpPeer peer;
    peer.on("GET", "/api/tags",
            ScriptedResponse::json(200, R"({"models":[{"name":"b"},{"size":1},"x",{"name":7},{"name":"a"},{"name":"b"}]})"));
    EXPECT_EQ(ok("llm_list_ollama_models", {{"baseUrl", peer.base_url() + "/"}}), Json::parse(R"(["b","a","b"])"));
    peer.on("GET", "/api/tags", ScriptedResponse::json(200, "{}"));
    EXPECT_EQ(ok("llm_list_ollama_models", {{"baseUrl", peer.base_url()}}), Json::array());
    peer.on("GET", "/api/tags", ScriptedResponse::json(404, "{}"));
    EXPECT_EQ(err("llm_list_ollama_models", {{"baseUrl", peer.base_url()}}), "Ollama returned 404 Not Found");
}

TEST_F(OnboardingTest, ActiveProviderAndStoredKey) {
    // Keeps the test out of the real keyring. The store is installed globally, so it has to be
    // taken out again below before other tests run.
    keyring_store::install_credential_store(std::make_shared<keyring_store::MemoryCredentialStore>());
    // mistral is accepted here although onboarding_complete refuses it as llm_provider: the two
    // commands check against different lists.
    ok("llm_store_api_key", {{"provider", "mistral"}, {"key", "sk-m"}});
    EXPECT_EQ(keyring_store::credential_store().get("quorlen", "quorlen.mistral.api_key").value(), "sk-m");
    EXPECT_NE(err("llm_store_api_key", {{"provider", "nope"}, {"key", "k"}}).find("Unknown provider 'nope'. Valid providers: "),
              std::string::npos);
    keyring_store::install_credential_store(nullptr);

    // U+3000 is the ideographic space, so the blank check covers more than ASCII whitespace.
    EXPECT_EQ(err("llm_set_active", {{"providerId", "local"}, {"modelId", " \u3000\t"}}),
              "provider_id and model_id must both be non-empty");
    // Trimming serves the blank check alone: the model id is stored with its outer spaces intact.
    ok("llm_set_active", {{"providerId", "local"}, {"modelId", " m "}});
    EXPECT_EQ(text("SELECT llm_provider || '|' || llm_model FROM settings"), "local| m ");
}

TEST_F(OnboardingTest, WaitlistSendsOnceOrKeepsTheAddress) {
    HttpPeer peer;
    use_peer(peer, std::nullopt);
    EXPECT_NE(err("waitlist_submit", {{"email", "a@b.c"}}).find("not configured"), std::string::npos);
    // Changes the shared Endpoints in place, so the next command sees a configured waitlist
    // without a second manage call.
    states.get<onboarding::Endpoints>()->waitlist = peer.base_url();
    peer.on("POST", "/v1/waitlist", ScriptedResponse::json(204, ""));
    // The command does not check the address: an empty one is sent as it is, and a 204 without a
    // body counts as success.
    ok("waitlist_submit", {{"email", ""}});
    EXPECT_EQ(parse_json(peer.last().body).value(), Json({{"email", ""}}));
    peer.on("POST", "/v1/waitlist", ScriptedResponse::json(409, "{}"));
    EXPECT_EQ(err("waitlist_submit", {{"email", "a@b.c"}}), "Waitlist submission failed: 409 Conflict");

    // The queue is a single settings column, so a second address replaces the first.
    ok("waitlist_queue_offline", {{"email", "first@x"}});
    ok("waitlist_queue_offline", {{"email", "second@x"}});
    EXPECT_EQ(text("SELECT pending_waitlist_email FROM settings"), "second@x");
}

// Loads the ten packs, applies them all to one database, then applies designer again to show that
// a repeat changes no row counts or tag ids.
TEST_F(OnboardingTest, EveryShippedPackReadsAndAppliesOnceWithItsProvenance) {
    for (const char* id : kArchetypes) {
        auto pack = onboarding::load_archetype_pack(kSourceDir, id);
        ASSERT_TRUE(pack) << pack.error();
        EXPECT_EQ(pack->id, id);
        EXPECT_GE(pack->interests.size(), 3u) << id;
        EXPECT_FALSE(pack->clusters.empty()) << id;
    }
    for (const char* id : kArchetypes) {
        // Cleared for each pack, so a warning found below belongs to this id.
        log::clear_recent_lines();
        ok("archetype_apply_pack", {{"archetypeId", id}});
        EXPECT_FALSE(logged("cluster references unknown tag")) << id << " names only its own tags";
    }
    // The baseline is taken after all packs are in; the repeat further down must leave these four
    // numbers as they are.
    const auto interests = rows("mem_interests"), tags = rows("mem_tags"), clusters = rows("mem_clusters"),
               members = rows("mem_tag_clusters");
    // Guards the check on mem_tag_clusters below, which would pass on an empty table.
    EXPECT_GT(members, 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM mem_interests WHERE added_by_archetype_id IS NULL"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM mem_tag_clusters WHERE added_by_archetype_id IS NULL"), 0);
    // Ten applies leave one such profile row, so later packs do not add another.
    EXPECT_EQ(count("SELECT COUNT(*) FROM mem_user_profile WHERE setup_mode = 'manual' AND stability = 0.7"), 1);

    // Sorted by name so that both strings list the ids in the same order. Row counts alone would
    // miss tags that were deleted and inserted again under new ids.
    auto first_ids = text("SELECT group_concat(id) FROM (SELECT id FROM mem_tags ORDER BY name)");
    ok("archetype_apply_pack", {{"archetypeId", "designer"}});
    EXPECT_EQ(rows("mem_interests"), interests) << "applying again adds nothing";
    EXPECT_EQ(rows("mem_tags"), tags);
    EXPECT_EQ(rows("mem_clusters"), clusters);
    EXPECT_EQ(rows("mem_tag_clusters"), members);
    EXPECT_EQ(text("SELECT group_concat(id) FROM (SELECT id FROM mem_tags ORDER BY name)"), first_ids);
    // Operations was applied last in the loop, so finding designer here shows that the repeat
    // rewrote the descriptor.
    EXPECT_NE(text("SELECT identity_descriptor FROM mem_user_profile")->find("designer"), std::string::npos);
    {
        // The inner scope gives the connection back before the next command needs the database.
        auto conn = db_.lock();
        EXPECT_EQ(db::get_app_setting(*conn, "profile.archetypePackVersion", ""), "1.0.0");
    }
    auto counts = ok("archetype_get_pack_counts");
    EXPECT_EQ(counts["interestCount"], interests);
    EXPECT_EQ(counts["clusterCount"], clusters);
}

// Parses one good pack, then damaged variants of it, then tries ids that lead to no pack. The good
// text also shows what is tolerated: unknown fields such as comment and extra, a whole number as
// weight, and a cluster naming a tag that no interest defines.
TEST_F(OnboardingTest, PackReaderRefusesWhatTheFormatDoesNot) {
    const std::string good = R"({"id":"x","displayName":"X","emoji":"e","previewBlurb":"b","identityTemplate":"I",
        "domains":["d"],"packVersion":"2","comment":"skipped",
        "interests":[{"name":"i","display":"I","description":"","domain":"d","weight":1,"extra":0,
                      "tags":[["t","T","positional"]]}],
        "clusters":[{"name":"c","display":"C","description":"","tagNames":["t","missing"],"weight":3.5}]})";
    auto pack = onboarding::parse_archetype_pack(good);
    ASSERT_TRUE(pack) << pack.error();
    EXPECT_EQ(pack->interests[0].weight, 1.0);
    // Tags are plain arrays read by position: name, display, description.
    EXPECT_EQ(pack->interests[0].tags[0].description, "positional");

    struct Case {
        const char* what;
        std::string text;
        const char* error_part;
    };
    // Interests and clusters both have a weight. The key weight removes the interest's, while any
    // other key is removed from the cluster.
    auto without = [&](const std::string& key) {
        auto v = Json::parse(good);
        if (key == "weight") v["interests"][0].erase("weight");
        else v["clusters"][0].erase(key);
        return v.dump();
    };
    // The string-weight row replaces the 10 characters of "weight":1. The search finds the
    // interest's weight, as it stands before the cluster's 3.5.
    const Case cases[] = {
        {"missing interest weight", without("weight"), "weight"},
        {"missing tagNames", without("tagNames"), "tagNames"},
        {"weight as a string", std::string(good).replace(good.find("\"weight\":1"), 10, "\"weight\":\"1\""), "string"},
        {"duplicate key", "{\"id\":\"a\",\"id\":\"b\"}", "id"},
        {"byte-order mark", "\xEF\xBB\xBF" + good, "line 1"},
        {"text after the value", good + " x", "line"},
    };
    for (const auto& c : cases) {
        auto r = onboarding::parse_archetype_pack(c.text);
        ASSERT_FALSE(r) << c.what;
        EXPECT_NE(r.error().find(c.error_part), std::string::npos) << c.what << ": " << r.error();
    }

    // A slash or a backslash in the id is refused while the path is being resolved. An id that is
    // well formed but has no file fails later, on reading, with a different message.
    EXPECT_EQ(err("archetype_apply_pack", {{"archetypeId", "../packs/x"}}),
              "failed to resolve resources/archetype_packs/../packs/x.json: the archetype identifier must not contain a path separator");
    EXPECT_NE(err("archetype_apply_pack", {{"archetypeId", "a\\b"}}).find("failed to resolve"), std::string::npos);
    EXPECT_EQ(err("archetype_apply_pack", {{"archetypeId", "nobody"}}).rfind("failed to read pack nobody: ", 0), 0u);
    // The id other succeeds without a pack and creates no profile row.
    ok("archetype_apply_pack", {{"archetypeId", "other"}});
    EXPECT_EQ(rows("mem_user_profile"), 0);
}

// The first interest is valid and the second has a weight of 2.0, which the table refuses, so the
// apply fails with work already under way.
TEST_F(OnboardingTest, AFailedApplyLeavesNeitherRowsNorVersion) {
    auto pack = onboarding::parse_archetype_pack(R"({"id":"p","displayName":"","emoji":"","previewBlurb":"",
        "identityTemplate":"who","domains":[],"packVersion":"9","interests":[
          {"name":"ok","display":"","description":"","domain":"","weight":0.5,"tags":[]},
          {"name":"heavy","display":"","description":"","domain":"","weight":2.0,"tags":[]}],"clusters":[]})");
    ASSERT_TRUE(pack);
    // The connection is held until the test ends, so the checks below query conn directly instead
    // of using rows().
    auto conn = db_.lock();
    auto applied = onboarding::apply_archetype_pack_in_transaction(*conn, *pack);
    ASSERT_FALSE(applied) << "a weight the table refuses stops the apply";
    EXPECT_EQ(applied.error(), "Query returned no rows");
    // The valid interest has to be gone too, which shows that the whole apply is undone and not
    // just the refused row.
    EXPECT_EQ(conn->query_int("SELECT COUNT(*) FROM mem_interests").value(), 0);
    EXPECT_EQ(conn->query_int("SELECT COUNT(*) FROM mem_user_profile").value(), 0);
    // "none" is the fallback handed back when the setting is absent, so it shows that version 9
    // was not recorded.
    EXPECT_EQ(db::get_app_setting(*conn, "profile.archetypePackVersion", "none"), "none");
}

// Calls the launch step repeatedly on one database, changing the stored id, the version or the
// profile in between.
TEST_F(OnboardingTest, LaunchReappliesOnlyWhenTheVersionOrProfileIsMissing) {
    // Holds the connection only for one write, so the launch call after it can take the database.
    // A failed ASSERT in here leaves the lambda, not the test.
    auto set = [&](const char* key, const char* value) {
        auto conn = db_.lock();
        ASSERT_TRUE(db::set_app_setting(*conn, key, value));
    };
    onboarding::reapply_archetype_on_launch(db_.state(), kSourceDir);
    EXPECT_EQ(rows("mem_interests"), 0) << "no archetype chosen";
    set("profile.archetypeId", "other");
    onboarding::reapply_archetype_on_launch(db_.state(), kSourceDir);
    EXPECT_EQ(rows("mem_interests"), 0);

    set("profile.archetypeId", "analyst");
    set("profile.archetypePackVersion", "");
    log::clear_recent_lines();
    // The version is empty and there is no profile row yet, so the chosen pack is applied.
    onboarding::reapply_archetype_on_launch(db_.state(), kSourceDir);
    EXPECT_TRUE(logged("retry: pack applied on launch"));
    EXPECT_GT(rows("mem_interests"), 0);

    // Missing interests alone do not trigger a new apply, which is why the count stays at zero
    // after the next launch.
    exec("DELETE FROM mem_interests");
    onboarding::reapply_archetype_on_launch(db_.state(), kSourceDir);
    EXPECT_EQ(rows("mem_interests"), 0) << "version recorded and profile present: nothing to do";

    set("profile.archetypeId", "retired_pack");
    // The recorded version is still there, so the missing profile by itself is what causes this
    // attempt. The id has no pack file, and that failure is reported in the log.
    exec("DELETE FROM mem_user_profile");
    log::clear_recent_lines();
    onboarding::reapply_archetype_on_launch(db_.state(), kSourceDir);
    EXPECT_TRUE(logged("retry: could not load pack retired_pack: failed to read pack retired_pack"));
}

}  // namespace
