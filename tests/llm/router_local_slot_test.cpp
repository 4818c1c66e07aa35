// The one on-device engine shared by the user's calls and the tagging work, through the real
// router and the llama.cpp stand-in: a call the user asked for goes first from the moment it is
// asked, and a tagging run that holds the engine gives it up and is made again after.
#include <future>
#include <sstream>

#include "llm/commands.h"
#include "llm/local_route.h"
#include "llm/local_runner.h"
#include "router_test_util.h"
#include "support/event_log.h"

using namespace quorlen::llm;
using namespace quorlen::llm::testing;
using quorlen::Json;
using quorlen::testing::wait_until;
using namespace std::chrono_literals;

namespace {

constexpr const char* kSummaryAnswer = R"({"tldr":"Ship in May","keyPoints":[],"actionItems":[],"decisions":[]})";

class LocalSlot : public RouterTest {
protected:
    LocalSlot() {
        register_commands(registry);
        exec("INSERT INTO legacy_meetings (id, title) VALUES ('m1', 'Roadmap sync')");
        exec("INSERT INTO legacy_speakers (id, meeting_id, name) VALUES ('s1', 'm1', 'Alice')");
        exec("INSERT INTO legacy_transcript_lines (id, meeting_id, speaker_id, text, timestamp) VALUES "
             "('t1', 'm1', 's1', 'We ship in May.', 1000)");
        local_engine_standin("gemma-4-E4B-it-Q4_K_M.gguf");
        for (auto task : {RouterTask::Summarization, RouterTask::Tagging}) pin(task, "local", "gemma-4-e4b-q4-k-m");
        argv_log_ = temp_home_.root() / "argv.txt";
        script_ = temp_home_.root() / "script.txt";
        ::setenv("LLAMA_STANDIN_ARGV", argv_log_.c_str(), 1);
        ::setenv("LLAMA_STANDIN_SCRIPT", script_.c_str(), 1);
    }
    ~LocalSlot() override {
        ::unsetenv("LLAMA_STANDIN_ARGV");
        ::unsetenv("LLAMA_STANDIN_SCRIPT");
    }

    // What the next engine run plays (a run that began keeps the script it read).
    void script(const std::string& text) { ASSERT_TRUE(quorlen::write_file_atomic(script_, text)); }
    // The "--predict" of each engine run so far, in the order they began: the tagging call asks
    // for 100 tokens, the summary for 800.
    std::vector<std::string> runs() {
        std::vector<std::string> out;
        std::stringstream in(quorlen::read_file(argv_log_).value_or(""));
        std::string line;
        bool predict = false;
        while (std::getline(in, line)) {
            if (predict) out.push_back(line);
            predict = line == "--predict";
        }
        return out;
    }
    std::future<quorlen::Result<CompletionResponse>> tag() {
        return std::async(std::launch::async, [this] { return router_complete(app, ask(RouterTask::Tagging, "Tag this")); });
    }
    std::future<quorlen::Result<Json>> press() {
        return std::async(std::launch::async, [this] { return call("llm_summarise_routed", Json{{"meetingId", "m1"}}); });
    }
    static double seconds_since(std::chrono::steady_clock::time_point t) {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
    }

    std::filesystem::path argv_log_, script_;
};

}  // namespace

TEST_F(LocalSlot, ASummaryAskedWhileATaggerWaitsForTheEngineRunsFirst) {
    script(kSummaryAnswer);
    // Another run has the engine; the tagger waits for it.
    auto held = std::make_unique<LocalRunSlot>(wait_for_local_run_slot(*llm_state, 600));
    auto tagger = tag();
    // The summary still gathers its prompt (here: asks the memory) when the engine comes free.
    // The tagger is given every chance to take it then.
    bool freed = false;
    set_memory_context_hook([&](const quorlen::lib::AppHandle&, const std::string&, std::uint32_t) -> quorlen::Result<std::string> {
        if (!freed) {
            freed = true;
            held.reset();
            (void)wait_until([&] { return !runs().empty(); }, 2s, 5ms);
        }
        return std::string();
    });
    auto summary = press();
    ASSERT_EQ(summary.wait_for(60s), std::future_status::ready);
    auto r = summary.get();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["tldr"], "Ship in May");
    ASSERT_EQ(tagger.wait_for(60s), std::future_status::ready);
    EXPECT_TRUE(tagger.get());
    EXPECT_EQ(runs(), (std::vector<std::string>{"800", "100"})) << "the tagger never began before the summary";
}

TEST_F(LocalSlot, ATaggerHoldingTheEngineGivesItUpForAPressAndRunsAgainAfter) {
    // A tagging run that takes 20 s.
    script("tag \n@sleep 20\nlate\n");
    auto tagger = tag();
    ASSERT_TRUE(wait_until([&] { return !events_named(kLocalRouteEvent).empty(); }, 20s, 5ms)) << "the tagger runs";
    script(kSummaryAnswer);

    auto started = std::chrono::steady_clock::now();
    auto summary = press();
    ASSERT_EQ(summary.wait_for(60s), std::future_status::ready);
    const double press_to_answer = seconds_since(started);
    auto r = summary.get();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["tldr"], "Ship in May");

    // The tagging call is made again and answers from its second run, not from the one cut short.
    ASSERT_EQ(tagger.wait_for(30s), std::future_status::ready);
    auto tagged = tagger.get();
    ASSERT_TRUE(tagged) << tagged.error();
    EXPECT_EQ(tagged->content, kSummaryAnswer);
    EXPECT_EQ(runs(), (std::vector<std::string>{"100", "800", "100"}));
    bool said = false;
    for (const auto& line : llm_state->log_lines())
        said = said || line.find("gave the engine to a call the user asked for") != std::string::npos;
    EXPECT_TRUE(said) << "the language-model log says why the tagger ran twice";
    std::cout << "[ figure ] seconds from the press to its answer, the tagger holding the engine: " << press_to_answer << "\n";
}

// A user's call routed to a server leaves the engine to the tagger.
TEST_F(LocalSlot, ACallThatGoesToAServerDoesNotStopTheTagger) {
    custom_provider_at_peer(RouterTask::Summarization);
    {
        UserCallAhead ahead(app, RouterTask::Summarization);
        EXPECT_FALSE(user_calls_pending(*llm_state));
    }
    pin(RouterTask::Summarization, "local", "gemma-4-e4b-q4-k-m");
    UserCallAhead ahead(app, RouterTask::Summarization);
    EXPECT_TRUE(user_calls_pending(*llm_state));
    UserCallAhead tagging(app, RouterTask::Tagging);
    EXPECT_EQ(llm_state->user_calls_ahead.load(), 1) << "tagging is no user's call";
}
