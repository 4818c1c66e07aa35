#pragma once
// A migrated database with the memory's commands and states, a scripted model in place of the
// router, and helpers that seed notes, elements, chunks and vocabulary rows.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <deque>
#include <fstream>
#include <thread>
#include <functional>
#include <mutex>

#include "core/uuid.h"
#include "memory/embedding.h"
#include "memory/llm_call.h"
#include "memory/tagger.h"
#include "memory/vector_store.h"
#include "memory/worker.h"
#include "support/command_db_test.h"

namespace quorlen::memory {
void register_commands(lib::CommandRegistry& registry);
}

namespace quorlen::memory::testing {

inline std::filesystem::path model_dir(const char* variant) { return std::filesystem::path(QUORLEN_MEMORY_MODELS) / variant; }

// A unit vector along axis `a` mixed with axis `b`: cos(angle) of two such vectors is known.
inline Vector axis_vector(std::size_t a, float weight_a = 1.0f, std::size_t b = 1, float weight_b = 0.0f) {
    Vector v(kEmbeddingDim, 0.0f);
    v[a] = weight_a;
    v[b] += weight_b;
    return v;
}

// Runs `work` on a thread of its own until it ends, or until it sleeps in a futex wait (blocked on
// a lock or a condition, as on a load under way): then `unblock` runs so that it can end. True
// when it blocked.
inline bool blocks_until_released(const std::function<void()>& work, const std::function<void()>& unblock) {
    std::atomic<pid_t> tid{0};
    std::atomic<bool> done{false};
    std::thread thread([&] {
        tid = static_cast<pid_t>(::gettid());
        work();
        done = true;
    });
    bool blocked = false;
    while (!done) {
        if (tid != 0) {
            std::ifstream wchan("/proc/self/task/" + std::to_string(tid.load()) + "/wchan");
            std::string where;
            wchan >> where;
            if (!done && where.find("futex") != std::string::npos) {
                blocked = true;
                break;
            }
        }
        std::this_thread::yield();
    }
    if (blocked) unblock();
    thread.join();
    return blocked;
}

// Answers routed requests from a script; records every request.
struct ScriptedModel {
    std::mutex mutex;
    std::deque<Result<std::string>> replies;
    std::vector<llm::RouterRequest> requests;
    std::function<void(const llm::RouterRequest&)> on_request;
    // Reply used when the script is empty.
    Result<std::string> fallback = std::string("{\"skip\": true}");

    Result<llm::CompletionResponse> complete(llm::RouterRequest request) {
        std::function<void(const llm::RouterRequest&)> hook;
        Result<std::string> reply = fallback;
        {
            std::lock_guard<std::mutex> lock(mutex);
            requests.push_back(request);
            hook = on_request;
            if (!replies.empty()) {
                reply = replies.front();
                replies.pop_front();
            }
        }
        if (hook) hook(request);
        if (!reply) return fail(reply.error());
        llm::CompletionResponse r;
        r.content = *reply;
        return r;
    }
    void push(Result<std::string> reply) {
        std::lock_guard<std::mutex> lock(mutex);
        replies.push_back(std::move(reply));
    }
    std::size_t count() {
        std::lock_guard<std::mutex> lock(mutex);
        return requests.size();
    }
};

class MemoryTest : public quorlen::testing::CommandDbTest {
protected:
    MemoryTest() {
        register_commands(registry);
        states.manage(worker_state);
        states.manage(std::make_shared<EmbeddingState>(model_dir("good")));
        states.manage(std::make_shared<TagVocabularyCache>());
        states.manage(std::make_shared<MemoryCompleter>(
            MemoryCompleter{[this](const lib::AppHandle&, llm::RouterRequest r) { return model.complete(std::move(r)); }}));
        exec("INSERT INTO workspaces (id, name) VALUES ('w1', 'Work')");
        exec("INSERT INTO notes (id, workspace_id, title) VALUES ('n1', 'w1', 'Note one'), ('n2', 'w1', 'Note two')");
    }

    // A note card whose body holds one paragraph per text; answers the element id.
    std::string add_card(const std::vector<std::string>& paragraphs, const std::string& note = "n1") {
        Json content = Json::array();
        for (const auto& p : paragraphs)
            content.push_back(Json{{"type", "paragraph"}, {"content", Json::array({Json{{"type", "text"}, {"text", p}}})}});
        return add_card_body(dump_json(Json{{"type", "doc"}, {"content", content}}), note);
    }
    std::string add_card_body(const std::optional<std::string>& body, const std::string& note = "n1") {
        auto card = uuid_v4();
        auto element = uuid_v4();
        auto conn = db_.lock();
        EXPECT_TRUE(conn->execute("INSERT INTO note_cards (id, title, body_json) VALUES (?1, 'Card', ?2)", card, body));
        EXPECT_TRUE(conn->execute("INSERT INTO elements (id, owner_note_id, element_type, source_id) VALUES (?1, ?2, 'note_card', ?3)",
                                  element, note, card));
        return element;
    }
    // A chunk row written directly (no chunker), with an optional stored vector.
    std::string add_chunk(const std::string& element, int seq, const std::string& text, const std::optional<Vector>& v = {}) {
        auto id = uuid_v4().substr(0, 16);
        auto conn = db_.lock();
        EXPECT_TRUE(conn->execute(
            "INSERT INTO mem_content_chunks (id, element_id, seq_index, text_content, char_start, char_end, content_hash) "
            "VALUES (?1, ?2, ?3, ?4, 0, ?5, ?1)",
            id, element, seq, text, static_cast<std::int64_t>(text.size())));
        if (v) {
            EXPECT_TRUE(insert_embedding(*conn, "mem_chunk", id, vector_to_bytes(*v)));
        }
        return id;
    }
    void add_interest(const std::string& id, const std::string& display = "Work", int active = 1) {
        exec("INSERT INTO mem_interests (id, name, display_name, source, is_active) VALUES ('" + id + "', '" + id + "', '" +
             display + "', 'user_declared', " + std::to_string(active) + ")");
    }
    // A tag (under interest "i1", made on first use) with an optional stored vector.
    void add_tag(const std::string& id, const std::string& display, const std::optional<Vector>& v = {}, int active = 1) {
        if (count("SELECT COUNT(*) FROM mem_interests WHERE id = 'i1'") == 0) add_interest("i1");
        exec("INSERT INTO mem_tags (id, interest_id, name, display_name, source, is_active) VALUES ('" + id + "', 'i1', '" + id +
             "', '" + display + "', 'user_declared', " + std::to_string(active) + ")");
        if (v) {
            auto conn = db_.lock();
            EXPECT_TRUE(insert_embedding(*conn, "mem_tag", id, vector_to_bytes(*v)));
        }
    }

    std::shared_ptr<TaggerWorkerState> worker_state = std::make_shared<TaggerWorkerState>();
    ScriptedModel model;
};

}  // namespace quorlen::memory::testing
