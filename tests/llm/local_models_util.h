/*
 * Builds catalogue JSON in memory and gives each test a resource folder, a download manager and an
 * event log of its own. A test changes entries from catalogue_entry, wraps them with catalogue and
 * hands the result to write_catalogue, which writes the file and forgets the stored catalogue so
 * that the next load reads it. Commands then run against the registered states, and the events
 * they send are read back by name. The resource root and the stored catalogue outlive a single
 * test, so the fixture resets both at its start and its end.
 */
#pragma once
// A fixture for the local-model commands: a migrated database, the in-process shell with the
// language-model states, and a resources/local_models.json of the test's own.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>
#include <vector>

#include "core/fs.h"
#include "core/json.h"
#include "llm/cloud_registry.h"
#include "llm/commands.h"
#include "llm/downloader.h"
#include "llm/llm_log.h"
#include "llm/local_catalog.h"
#include "platform/paths.h"
#include "support/command_db_test.h"
#include "support/event_log.h"

namespace quorlen::llm::testing {

// One catalogue entry with every field; tests change what they look at.
inline Json catalogue_entry(const std::string& id, const std::string& url, std::int64_t size = 100,
                            const std::string& sha = "") {
    // The id and URL are pasted into the text unescaped, so they must not hold quotes or
    // backslashes. estimatedTokPerSecGpu is left out, as it may be absent.
    auto entry = parse_json(R"({"id":")" + id + R"(","tier":"standard","family":"gemma-4","displayName":"D )" + id +
                       R"(","plainLabel":"L )" + id + R"(","plainTagline":"T","fileUrl":")" + url +
                       R"(","fileSha256":")" + sha + R"(","fileSizeBytes":)" + std::to_string(size) +
                       R"(,"contextWindow":4096,"hardware":{"minRamGb":8,"recommendedRamGb":12,"requiresGpu":false},)"
                       R"("performance":{"estimatedTokPerSecCpu":5},)"
                       R"("capabilities":{"tagging":true,"summarization":true,"qna":true,"memoryRetrieval":false,"noteExpansion":false},)"
                       R"("hiddenFromNewUsers":false,"releaseDate":"2026","licenseUrl":"https://l"})");
    EXPECT_TRUE(entry) << entry.error();
    return entry ? *entry : Json();
}

inline Json catalogue(std::vector<Json> entries) {
    Json c = Json::object();
    c["schemaVersion"] = 1;
    c["generatedAt"] = "now";
    c["models"] = Json(std::move(entries));
    return c;
}

// Base of the tests that need local models; the members are protected so that further fixtures can
// build on them.
class LocalModelsTest : public quorlen::testing::CommandDbTest {
protected:
    LocalModelsTest() {
        resources_ = quorlen::testing::make_temp_dir("quorlen-resources");
        set_resource_root(resources_);
        // A catalogue loaded by an earlier test would otherwise be used in place of this folder's
        // file.
        forget_local_catalog();
        register_local_model_commands(registry);
        llm = &states.emplace<LlmState>();
        states.manage(std::make_shared<DownloadManager>());
        manager = states.get_shared<DownloadManager>();
    }
    ~LocalModelsTest() override {
        // Downloads must end before their folder goes. The members, the event log among them, are
        // still alive while this body runs.
        wait_idle();
        set_resource_root(std::nullopt);
        forget_local_catalog();
        std::error_code ec;
        std::filesystem::remove_all(resources_, ec);
    }

    void write_catalogue(const Json& c) {
        std::filesystem::create_directories(resources_ / "resources");
        ASSERT_TRUE(write_file_atomic(resources_ / "resources" / "local_models.json", dump_json(c, true)));
        // Without this a catalogue loaded earlier in the test would hide the new file.
        forget_local_catalog();
    }

    std::filesystem::path models_folder() const { return *platform::app_data_dir() / "models"; }

    // The events of one name, in order.
    std::vector<Json> events_named(const std::string& name) { return event_log_.named(name); }
    std::vector<std::string> progress_statuses() {
        std::vector<std::string> out;
        for (const auto& p : events_named("llm:download:progress")) out.push_back(p["status"].get<std::string>());
        return out;
    }

    // Waits (generously) until no download is registered.
    void wait_idle() {
        // Gives up after 30 seconds, so a download that stays registered slows a test's end but
        // does not hang it.
        if (!manager) return;
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!manager->active_ids().empty() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    // Returns whether the condition came true within the limit, so callers should check the
    // result.
    bool wait_for(const std::function<bool()>& ready, std::chrono::seconds limit = std::chrono::seconds(20)) {
        return quorlen::testing::wait_until(ready, limit, std::chrono::milliseconds(5));
    }

    std::filesystem::path resources_;
    LlmState* llm = nullptr;
    std::shared_ptr<DownloadManager> manager;
    quorlen::testing::EventLog event_log_{events};
};

}  // namespace quorlen::llm::testing
