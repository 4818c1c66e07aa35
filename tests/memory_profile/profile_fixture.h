/*
 * Tests derive from one fixture that registers the commands, drives them through ok() and err(),
 * and then checks the rows by SQL. The vocabulary embedder and the tagger wake are set through
 * free functions and outlive a single test, so the fixture sets them up per test and takes them
 * down again. The helpers build on each other by id: add_tag needs an interest's id, and assign
 * needs a tag's and a cluster's.
 */
#pragma once
// The memory profile commands over a migrated database, with the language-model state, a test
// embedder that can be switched off, and helpers that add vocabulary rows through the commands.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/json.h"
#include "llm/llm_log.h"
#include "memory/profile/vectors.h"
#include "support/command_db_test.h"

namespace quorlen::memory::profile {
void register_commands(lib::CommandRegistry& registry);
}

namespace quorlen::memory::profile::testing {

class ProfileTest : public quorlen::testing::CommandDbTest {
protected:
    ProfileTest() {
        register_commands(registry);
        states.emplace<llm::LlmState>();
        set_vocabulary_embedder(nullptr);
        set_tagger_wake([this] { ++wakes; });
    }
    // The wake callback and the test embedder both capture this test object, so they must be unset
    // before it is gone; otherwise a later call would run on a destroyed fixture.
    ~ProfileTest() override {
        set_vocabulary_embedder(nullptr);
        set_tagger_wake(nullptr);
    }

    // An embedder that answers a 4-value vector per text (its length, then fixed values) and
    // records what it was asked.
    void use_test_embedder() {
        // The length counts bytes, and the dash in the commands' text takes three in UTF-8: "Work
        // — d work" gives {15, 1, 0.5, 0.25}.
        set_vocabulary_embedder([this](const std::vector<std::string>& texts) -> Result<std::vector<std::vector<float>>> {
            std::vector<std::vector<float>> out;
            for (const auto& t : texts) {
                embedded.push_back(t);
                out.push_back({static_cast<float>(t.size()), 1.0f, 0.5f, 0.25f});
            }
            return out;
        });
    }

    static Json js(const std::string& text) { return parse_json(text).value(); }

    // The weight is a float and widens to double in the JSON, so 0.7f is sent as
    // 0.699999988079071.
    std::string add_interest(const std::string& name, const std::string& display = "", float weight = 1.0f) {
        Json input{{"name", name}, {"displayName", display.empty() ? name : display}, {"description", "d " + name},
                   {"weight", weight}, {"source", "user_declared"}};
        return ok("mem_interest_add", Json{{"input", input}})["id"].get<std::string>();
    }
    std::string add_tag(const std::string& interest, const std::string& name, const std::string& display = "") {
        // No description is sent, so the tag starts with a null one.
        Json input{{"interestId", interest}, {"name", name}, {"displayName", display.empty() ? name : display},
                   {"weight", 1.0}, {"source", "user_declared"}};
        return ok("mem_tag_add", Json{{"input", input}})["id"].get<std::string>();
    }
    std::string add_cluster(const std::string& name, const std::string& source = "user_declared") {
        Json input{{"name", name}, {"displayName", name}, {"description", "c " + name}, {"weight", 1.0}, {"source", source}};
        return ok("mem_cluster_add", Json{{"input", input}})["id"].get<std::string>();
    }
    void assign(const std::string& tag, const std::string& cluster, double weight) {
        ok("mem_cluster_assign_tag", Json{{"tagId", tag}, {"clusterId", cluster}, {"weight", weight}, {"source", "user_manual"}});
    }
    void set_profile() {
        ok("mem_profile_upsert", Json{{"input", Json{{"identityDescriptor", "Analyst"}, {"primaryDomains", R"(["Finance","Tech"])"},
                                                     {"stability", 0.7}, {"setupMode", "done"}}}});
    }
    // A stored vector for a vocabulary row.
    void put_vector(const std::string& kind, const std::string& id, const std::vector<float>& v) {
        auto conn = db_.lock();
        // A failed ASSERT_TRUE ends just this helper; the test goes on, marked as failed.
        ASSERT_TRUE(insert_embedding(*conn, kind, id, v));
    }
    // Just the first column is read, as text, so callers join several fields with ||.
    std::vector<std::string> column(const std::string& sql) {
        auto conn = db_.lock();
        auto stmt = conn->prepare(sql).value();
        std::vector<std::string> out;
        while (stmt.step().value()) out.push_back(stmt.get_text(0));
        return out;
    }

    std::vector<std::string> embedded;
    int wakes = 0;
};

}  // namespace quorlen::memory::profile::testing
