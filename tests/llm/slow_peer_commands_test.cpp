// Many key checks waiting on a provider that does not answer leave every other command as quick
// as when the program is idle.
#include <atomic>
#include <future>
#include <thread>

#include "db/commands/content/commands.h"
#include "lib/command.h"
#include "llm/cloud_registry.h"
#include "llm/commands.h"
#include "llm/dispatcher.h"
#include "llm_test_util.h"
#include "support/command_db_test.h"

using namespace quorlen::llm;
using namespace quorlen::llm::testing;
using quorlen::Json;
using namespace std::chrono_literals;

namespace {

class SlowPeerCommands : public quorlen::testing::CommandDbTest {
protected:
    SlowPeerCommands() {
        set_resource_root(std::filesystem::path(QUORLEN_SOURCE_DIR));
        register_commands(registry);
        quorlen::content::register_commands(registry);
        // Time-outs far beyond the peer's delay: the checks stay pending until the peer lets go.
        quorlen::net::ClientOptions patient{120s, 15s, 90s};
        states.manage<LlmDispatcher>(*build_adapter_http_clients(AdapterClientOptions{patient, patient, patient, patient}));
    }
    ~SlowPeerCommands() override { set_resource_root(std::nullopt); }

    // Runs a command on its own thread and waits at most `limit` for its answer.
    std::optional<quorlen::Result<Json>> answer_within(const std::string& name, std::chrono::seconds limit) {
        auto answer = std::async(std::launch::async, [this, name] { return dispatcher.invoke(name); });
        if (answer.wait_for(limit) != std::future_status::ready) {
            pending_.push_back(std::move(answer));  // collected once the peer lets go
            return std::nullopt;
        }
        return answer.get();
    }

    // The peer goes first at the end, so nothing left waiting on it holds up the teardown.
    std::vector<std::future<quorlen::Result<Json>>> pending_;
    HttpPeer peer;
};

}  // namespace

TEST_F(SlowPeerCommands, SixtyFourPendingKeyChecksHoldUpNoOtherCommand) {
    peer.on("POST", "/chat/completions", [](const RecordedRequest&) {
        auto slow = ScriptedResponse::json(200, R"({"choices":[{"message":{"content":"ok"}}]})");
        slow.head_delay = 30s;
        return slow;
    });

    constexpr int kChecks = 64;
    struct Answers {
        std::atomic<int> count{0};
        std::promise<void> all;
    };
    auto answers = std::make_shared<Answers>();  // outlives the test body should it stop early
    for (int i = 0; i < kChecks; ++i) {
        quorlen::lib::CommandCall call;
        call.name = "llm_validate_provider_key";
        call.args = Json{{"providerId", "openai"},
                         {"keyOverride", "sk-test"},
                         {"baseUrlOverride", peer.base_url()},
                         {"validationModelOverride", "gpt-test"}};
        call.respond = [answers](quorlen::Result<Json>) {
            if (++answers->count == kChecks) answers->all.set_value();
        };
        dispatcher.deliver(std::move(call));
    }
    // Far more checks reach the peer at once than the runtime has CPU workers.
    for (int i = 0; i < 2000 && peer.request_count() < 8; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_GE(peer.request_count(), 8u) << "the key checks did not run side by side";

    for (const char* name : {"profile_get", "list_workspaces"}) {
        auto r = answer_within(name, 5s);
        ASSERT_TRUE(r.has_value()) << name << " waited behind the pending key checks";
        EXPECT_TRUE(*r) << name << ": " << r->error();
    }
    EXPECT_EQ(answers->count.load(), 0) << "the peer was still holding every check";

    peer.stop();
    EXPECT_EQ(answers->all.get_future().wait_for(60s), std::future_status::ready);
}
