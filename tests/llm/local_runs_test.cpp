// Local runs with the llama.cpp stand-in (tests/fixtures/llama), the note chat over both roads,
// and the language-model log.
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "core/log.h"

#include "core/time.h"
#include "llm/local_runner.h"
#include "llm/llama_binary.h"
#include "llm/note_chat.h"
#include "llm/routes.h"
#include "llm/token_events.h"
#include "local_models_util.h"
#include "support/cpu_mask.h"
#include "support/http_peer.h"

using namespace quorlen::llm;
using namespace quorlen::llm::testing;
using quorlen::Json;
using quorlen::testing::CpuMask;
using quorlen::testing::HttpPeer;
using quorlen::testing::ScriptedResponse;
using namespace std::chrono_literals;

namespace {

// A newline at the end adds no empty line: "a\nb\n" gives two lines, and empty text gives none.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::stringstream in(text);
    std::string line;
    while (std::getline(in, line)) out.push_back(line);
    return out;
}

class LocalRuns : public LocalModelsTest {
protected:
    LocalRuns() {
        // PATH may be unset, and a std::string must not be built from a null pointer.
        old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
        bin_ = temp_home_.root() / "bin";
        std::filesystem::create_directories(bin_);
        // The copy gets a folder of its own, put first in PATH, so that it is found before any
        // installed llama-cli, and a test can hide it by leaving that folder out.
        std::filesystem::copy_file(quorlen::testing::fixtures_dir() / "llama" / "llama-cli", bin_ / "llama-cli");
        ::setenv("PATH", (bin_.string() + ":/usr/bin:/bin").c_str(), 1);
        argv_log_ = temp_home_.root() / "argv.txt";
        prompt_log_ = temp_home_.root() / "prompt.txt";
        script_ = temp_home_.root() / "script.txt";
        ::setenv("LLAMA_STANDIN_ARGV", argv_log_.c_str(), 1);
        ::setenv("LLAMA_STANDIN_PROMPT", prompt_log_.c_str(), 1);
        ::unsetenv("LLAMA_STANDIN_SCRIPT");
        std::filesystem::create_directories(temp_home_.root() / "models");
        model_ = temp_home_.root() / "models" / "tiny-model.gguf";
        // The runner is handed this path directly; the content is a dummy, as no real engine loads
        // it.
        EXPECT_TRUE(quorlen::write_file_atomic(model_, "GGUF dummy"));
        // An empty catalogue, so that no model can be picked from it until a test writes its own.
        write_catalogue(catalogue({}));
    }
    ~LocalRuns() override {
        ::setenv("PATH", old_path_.c_str(), 1);
        // The environment belongs to the whole process and would reach the next test.
        // LLAMA_STANDIN_CONSOLE is cleared here too, because a test that leaves at an ASSERT skips
        // its own clean-up.
        for (auto v : {"LLAMA_STANDIN_ARGV", "LLAMA_STANDIN_PROMPT", "LLAMA_STANDIN_SCRIPT", "LLAMA_STANDIN_CONSOLE"}) ::unsetenv(v);
    }

    void script(const std::vector<std::string>& lines) {
        std::string text;
        for (const auto& l : lines) text += l + "\n";
        ASSERT_TRUE(quorlen::write_file_atomic(script_, text));
        ::setenv("LLAMA_STANDIN_SCRIPT", script_.c_str(), 1);
    }
    // Without a record the list is empty, so a test should check its size before it takes an
    // element.
    std::vector<std::string> argv() { return lines_of(quorlen::read_file(argv_log_).value_or("")); }
    // Always passes model_ itself, so these runs do not depend on the search for a model.
    quorlen::Result<std::string> run_full(std::uint64_t timeout = 20, std::uint32_t predict = 400) {
        return run_prompt_full(app, "PROMPT TEXT\nline two", predict, timeout, "test:tokens", *llm, model_);
    }
    std::vector<Json> tokens() { return events_named("test:tokens"); }
    // Finds prompt files left behind in the user-data folder; after a run there should be none.
    std::vector<std::filesystem::path> prompt_files() {
        std::vector<std::filesystem::path> out;
        for (const auto& e : std::filesystem::directory_iterator(quorlen::platform::user_data_dir()))
            if (e.path().filename().string().starts_with("llm_prompt_")) out.push_back(e.path());
        return out;
    }

    std::string old_path_;
    std::filesystem::path bin_, argv_log_, prompt_log_, script_, model_;
};

}  // namespace

TEST_F(LocalRuns, ArgumentsPromptFileAndEvents) {
    auto out = run_full(20, 0);
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(*out, "ok\n");
    auto args = argv();
    // The record has the program at 0, the arguments at 1 to 16 and the end line at 17.
    ASSERT_EQ(args.size(), 18u) << "program, 16 arguments and the end line";
    EXPECT_EQ(args[1], "--model");
    EXPECT_EQ(args[2], model_.string());
    EXPECT_EQ(args[3], "--file");
    EXPECT_TRUE(std::filesystem::path(args[4]).filename().string().starts_with("llm_prompt_"));
    // The prefix "llm_prompt_" makes up the first 11 of the 51 characters.
    EXPECT_EQ(std::filesystem::path(args[4]).filename().string().size(), 11u + 36u + 4u);
    // Takes 5 to 16, which leaves out the end line. The order is compared as well.
    EXPECT_EQ(std::vector<std::string>(args.begin() + 5, args.end() - 1),
              (std::vector<std::string>{"--predict", "0", "--temp", "0.1", "--threads",
                                        std::to_string(CpuMask::engine_threads(CpuMask::allowed())), "-c", "4096",
                                        "--repeat-penalty", "1.1", "--no-display-prompt", "--special"}));
    // The prompt travels in the file and not on the command line, and its line break arrives
    // unchanged.
    EXPECT_EQ(quorlen::read_file(prompt_log_).value_or(""), "PROMPT TEXT\nline two");
    EXPECT_TRUE(prompt_files().empty()) << "the prompt file is removed";
    auto events = tokens();
    ASSERT_GE(events.size(), 2u);
    // Compared as text, so the order of the two keys counts too. The closing event has an empty
    // token.
    EXPECT_EQ(quorlen::dump_json(events.back()), R"({"done":true,"token":""})");
    auto ring = llm->log_lines();
    ASSERT_EQ(ring.size(), 2u);
    EXPECT_NE(ring[0].find("] Spawning llama-cli (full stream): model=tiny-model.gguf predict=0 timeout=20s"), std::string::npos)
        << ring[0];
    // The output "ok\n" has three characters, its line break included.
    EXPECT_NE(ring[1].find("run_prompt_full complete, output length: 3"), std::string::npos);

    // llama-completion found only in the application-data folder's place wins, with "-no-cnv".
    auto place = *quorlen::platform::app_data_dir() / "native" / "llm" / "bin";
    std::filesystem::create_directories(place);
    std::filesystem::copy_file(quorlen::testing::fixtures_dir() / "llama" / "llama-completion", place / "llama-completion");
    // The old record goes first, so that what is read below can only come from the second run.
    std::filesystem::remove(argv_log_);
    ASSERT_TRUE(run_full());
    args = argv();
    // One argument more than before: "-no-cnv" at 17, which moves the end line to 18.
    ASSERT_EQ(args.size(), 19u);
    EXPECT_EQ(args[0], (place / "llama-completion").string());
    EXPECT_EQ(args[17], "-no-cnv");
}

// Four threads where the program may use four CPUs or more; on fewer, one per CPU, as more
// threads than CPUs only take turns at them (on two cores four ran ten times slower).
TEST_F(LocalRuns, EngineThreadsFollowTheCpusTheProgramMayUse) {
    // One thread per CPU up to four; the case of 6 shows the cap, as it still gives "4".
    const std::pair<std::size_t, const char*> cases[] = {{1, "1"}, {2, "2"}, {3, "3"}, {4, "4"}, {6, "4"}};
    for (const auto& [cpus, threads] : cases) {
        // Made anew in each pass, and before the run, because the runner works out its thread
        // count from the CPUs allowed at that time.
        CpuMask mask(cpus);
        if (!mask.ok()) continue;  // a machine with fewer CPUs than the case
        ASSERT_EQ(CpuMask::allowed(), cpus);
        // A record of the case before would show the old thread count if this run wrote none.
        std::filesystem::remove(argv_log_);
        ASSERT_TRUE(run_full());
        auto args = argv();
        auto at = std::find(args.begin(), args.end(), "--threads");
        ASSERT_NE(at, args.end());
        // The value is read from the next element, so there must be one.
        ASSERT_NE(at + 1, args.end());
        EXPECT_EQ(*(at + 1), threads) << "on " << cpus << " CPU(s)";
    }
}

TEST_F(LocalRuns, StopRulesAndTimeouts) {
    struct Case {
        const char* why;
        std::vector<std::string> lines;
        std::uint64_t timeout;
        std::string expected;
    };
    // The first script sleeps 30 seconds after its marker and has a limit of 60, so an end within
    // 15 seconds can only come from the marker. The split character is U+4E16, bytes E4 B8 96, cut
    // after the second. In the last case FF and the unfinished E4 B8 each become one U+FFFD. Its
    // expected text is two literals because "b" is a hex digit and would otherwise join the escape
    // before it.
    const std::vector<Case> cases = {
        {"a marker after <|assistant|> stops the run", {"<|assistant|>", "hello", "<|end|>", "@exec-sleep 30"}, 60,
         "<|assistant|>hello<|end|>"},
        {"a marker without <|assistant|> does not", {"hello<|end|>", "tail"}, 60, "hello<|end|>tail"},
        {"a split character arrives whole", {"\\xe4\\xb8", "\\x96!"}, 60, "世!"},
        {"bytes that are not UTF-8", {"a\\xffb", "\\xe4\\xb8"}, 60, "a\xEF\xBF\xBD" "b\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) {
        script(c.lines);
        auto started = std::chrono::steady_clock::now();
        auto out = run_full(c.timeout);
        ASSERT_TRUE(out) << c.why << ": " << out.error();
        EXPECT_EQ(*out, c.expected) << c.why;
        // Lies well under the 30 seconds of the sleep, so a run that waits for the program to end
        // fails here.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 15s) << c.why;
    }
    // Timeout 0: the watchdog kills at once. What was read is no answer to a caller that cannot
    // tell it was cut, and one that can gets it marked.
    script({"partial", "@exec-sleep 30"});
    auto started = std::chrono::steady_clock::now();
    auto killed = run_full(0);
    ASSERT_FALSE(killed) << "taken for a whole answer: " << *killed;
    // The limit in the message is the one the caller gave, here 0.
    EXPECT_EQ(killed.error(), "llama-cli did not finish within its time limit (0 s)");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
    EXPECT_EQ(tokens().back()["done"], true) << "the final event is still sent";
    RunStop stop;
    // The same run with a RunStop to fill in: now the text read so far is returned, and stop says
    // how and why it was cut.
    auto kept = run_prompt_full(app, "PROMPT TEXT", 400, 0, "test:tokens", *llm, model_, RunPriority::User, true, std::nullopt, &stop);
    ASSERT_TRUE(kept) << kept.error();
    // The kill may come before the program prints anything, so any beginning of "partial" is
    // right, the empty one included.
    EXPECT_TRUE(std::string("partial").starts_with(*kept)) << *kept;
    EXPECT_EQ(stop.cut, StreamCut::TimedOut);
    // Both ways of reporting the cut use the same words.
    EXPECT_EQ(stop.reason, killed.error());

    // The split character: one event carries it whole.
    bool whole = false;
    // The log holds the events of all runs of this test, so the one from the split-character case
    // is still there. Half of the character on its own would not match.
    for (const auto& e : tokens()) whole = whole || e["token"] == "\xE4\xB8\x96!";
    EXPECT_TRUE(whole);
}

TEST_F(LocalRuns, JsonStopReturnsTheRawOutput) {
    // run_local_completion is not given a model and has to find one itself; this folder in the
    // home is where it finds phi3-mini.gguf.
    auto models = quorlen::platform::home_dir().value() / "Hesmara" / "native" / "models";
    std::filesystem::create_directories(models);
    ASSERT_TRUE(quorlen::write_file_atomic(models / "phi3-mini.gguf", "GGUF"));
    // The object is split over two pieces. After the first, two braces are open, and only ": 1}}"
    // closes both, so the run may not stop before it.
    script({"Here you go: {\"a\": {\"b\"", ": 1}}", " and more prose", "@exec-sleep 30"});
    auto out = run_local_completion(app, "SYS", "USER", 64, 60, "test:tokens", *llm);
    ASSERT_TRUE(out) << out.error();
    // The answer keeps the words before the object and ends at its last brace; the prose after it
    // is dropped.
    EXPECT_EQ(*out, "Here you go: {\"a\": {\"b\": 1}}");
    // The system and user texts are set in the model's turn markers, and the open assistant turn
    // at the end asks for the answer.
    EXPECT_EQ(quorlen::read_file(prompt_log_).value_or(""), "<|system|>\nSYS<|end|>\n<|user|>\nUSER<|end|>\n<|assistant|>\n");
    auto ring = llm->log_lines();
    EXPECT_NE(ring[0].find("Spawning llama-cli: model=phi3-mini.gguf predict=64 timeout=60s"), std::string::npos);
    EXPECT_NE(ring[1].find("Valid JSON found — terminating early"), std::string::npos);
    // A routine stop is no error in the diagnostic log.
    bool seen = false;
    for (const auto& line : quorlen::log::recent_lines())
        if (line.find("Valid JSON found") != std::string::npos) {
            seen = true;
            EXPECT_EQ(line.find("ERROR"), std::string::npos) << line;
        }
    // Without this the loop would also pass when no line matched at all.
    EXPECT_TRUE(seen);
}

TEST_F(LocalRuns, MissingProgramOrModel) {
    ::setenv("PATH", "/usr/bin:/bin", 1);
    EXPECT_EQ(run_full().error(), "llama-completion/llama-cli binary not found");
    ::setenv("PATH", (bin_.string() + ":/usr/bin:/bin").c_str(), 1);
    // The program can be found again, so this error is about the model alone.
    EXPECT_EQ(run_prompt_full(app, "p", 1, 1, "test:tokens", *llm, std::nullopt).error(), "Local model not found");
    // Here the runner looks for the model itself, and this test has put none in the home.
    EXPECT_EQ(run_prompt(app, "p", 1, 1, "test:tokens", *llm).error(), "Phi-3 model not found");
    EXPECT_FALSE(ok("llm_is_available").get<bool>());
    // None of these failures may leave a prompt file behind.
    EXPECT_TRUE(prompt_files().empty());
}

// The chat console of current llama.cpp: one turn, the answer from its transcript file, never
// its screen; its own errors and its next-turn prompt end the run at once.
TEST_F(LocalRuns, ConsoleCliAnswersFromItsTranscriptOnly) {
    ::setenv("LLAMA_STANDIN_CONSOLE", "1", 1);
    struct Case {
        const char* why;
        std::vector<std::string> lines;
        std::optional<std::string> answer;  // nullopt: the run fails with `error`
        std::string error;
    };
    // The first script also prints a banner, an echo of the prompt and a closing line on the
    // screen; only the text after "@transcript" may come back. The other two would sleep for 30
    // seconds or ask for a turn again, so the runner has to end them by what it reads.
    const std::vector<Case> cases = {
        {"one turn", {"banner\\n", "> PROMPT TEXT\\n", "The answer\\n", "@transcript The answer", "\\nExiting...\\n"},
         "The answer", ""},
        {"its own error line",
         {"> PROMPT TEXT\\n", "Error: The model produced output that does not match the expected peg-native format\\n",
          "@exec-sleep 30"},
         std::nullopt,
         "llama-cli failed: Error: The model produced output that does not match the expected peg-native format"},
        {"asking for the next turn forever", {"> PROMPT TEXT\\n", "words\\n", "\\n> ", "\\n> ", "@exec-sleep 30"}, std::nullopt,
         "llama-cli gave no answer"},
    };
    for (const auto& c : cases) {
        script(c.lines);
        // Each case must write its own record, as the transcript's path is taken from it below.
        std::filesystem::remove(argv_log_);
        auto started = std::chrono::steady_clock::now();
        auto out = run_full(60);
        // Under both the 30 second sleep and the limit of 60, so neither can be what ended the
        // run.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 15s) << c.why;
        if (c.answer) {
            ASSERT_TRUE(out) << c.why << ": " << out.error();
            EXPECT_EQ(*out, *c.answer) << c.why;
        } else {
            ASSERT_FALSE(out) << c.why << ": " << *out;
            EXPECT_EQ(out.error(), c.error) << c.why;
        }
        auto args = argv();
        // At 15 and 16, where the plain run has its last two arguments, stand the console's
        // options. The transcript's path follows at 17 and the end line at 18.
        ASSERT_EQ(args.size(), 19u) << c.why;
        EXPECT_EQ(std::vector<std::string>(args.begin() + 15, args.begin() + 17),
                  (std::vector<std::string>{"--single-turn", "--output-file"}));
        EXPECT_TRUE(std::filesystem::path(args[17]).filename().string().starts_with("llm_answer_"));
        EXPECT_FALSE(std::filesystem::exists(args[17])) << "the transcript file is removed";
    }
    ::unsetenv("LLAMA_STANDIN_CONSOLE");

    // A completion program that fails by itself gave no answer, whatever it printed.
    script({"partial", "@exit 3"});
    // The console switch is off again by now, so this goes the plain way, where the exit status
    // decides.
    auto failed = run_full(60);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "llama-cli failed with exit status 3");
}

// One answer for "can local models run": the Models page, the router and the runner agree.
TEST_F(LocalRuns, AvailabilityIsTheRoutersAnswer) {
    // The entry's URL ends in tiny.gguf, so a file of that name in the models folder counts as
    // this model.
    write_catalogue(catalogue({catalogue_entry("tiny", "https://h/models/tiny.gguf")}));
    auto builtin = quorlen::platform::home_dir().value() / "Hesmara" / "native" / "models";
    std::filesystem::create_directories(builtin);
    ASSERT_TRUE(quorlen::write_file_atomic(builtin / "phi3-mini.gguf", "GGUF"));
    EXPECT_FALSE(ok("llm_is_available").get<bool>()) << "a built-in file alone is nothing the router can pick";

    std::filesystem::create_directories(models_folder());
    ASSERT_TRUE(quorlen::write_file_atomic(models_folder() / "tiny.gguf", "GGUF"));
    EXPECT_TRUE(ok("llm_is_available").get<bool>());

    // Only llama-completion, in the application-data folder's place: still available.
    ::setenv("PATH", "/usr/bin:/bin", 1);
    EXPECT_FALSE(ok("llm_is_available").get<bool>());
    // tiny.gguf is still on disk, so the empty list is due to the engine alone.
    auto routed = local_models_for_routing(app);
    ASSERT_TRUE(routed) << routed.error();
    EXPECT_TRUE(routed->empty()) << "no engine: the router picks no local model";
    auto place = *quorlen::platform::app_data_dir() / "native" / "llm" / "bin";
    std::filesystem::create_directories(place);
    std::filesystem::copy_file(quorlen::testing::fixtures_dir() / "llama" / "llama-completion", place / "llama-completion");
    EXPECT_TRUE(ok("llm_is_available").get<bool>());
    // The program in this folder is found without any help from PATH.
    EXPECT_EQ(find_local_engine(app), place / "llama-completion");
}

TEST_F(LocalRuns, SlotGoesAheadAfterItsLimit) {
    // Held until the end of the test, so the second wait can only succeed through its limit.
    auto first = wait_for_local_run_slot(*llm, 10);
    ASSERT_TRUE(first.taken());
    auto fake_now = std::chrono::steady_clock::time_point{};
    int sleeps = 0;
    // A clock that moves only when the waiter sleeps: 150 seconds pass without any real waiting,
    // and the steps can be counted.
    RunClock clock{[&] { return fake_now; }, [&](std::chrono::milliseconds d) {
                       fake_now += d;
                       ++sleeps;
                   }};
    auto second = wait_for_local_run_slot(*llm, 150, clock);  // a 120 s run: its limit is 150 s
    EXPECT_TRUE(second.taken());
    EXPECT_TRUE(second.at_limit()) << "so a background run is not stopped again for a user's call";
    EXPECT_FALSE(first.at_limit());
    // 150 seconds in steps of 50 ms are 150 * 20 = 3000 sleeps.
    EXPECT_EQ(sleeps, 150 * 20) << "50 ms steps up to the limit";
}

TEST_F(LocalRuns, AUserRunTakesTheSlotBeforeAWaitingBackgroundRun) {
    // Kept behind a pointer, so that the slot can be given back at a chosen moment while both
    // threads wait.
    auto held = std::make_unique<LocalRunSlot>(wait_for_local_run_slot(*llm, 600));
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> order;
    int waiting = 0;
    // Each waiter says once that it waits; the background one looks for a free slot far more often.
    auto waiter = [&](const char* who, RunPriority priority, std::chrono::milliseconds step) {
        bool told = false;
        RunClock clock;
        // A waiter sleeps only after it has found the slot taken, so its first sleep shows that it
        // is really waiting. Only the sleep is replaced; the time stays real.
        clock.sleep = [&, step](std::chrono::milliseconds) {
            if (!told) {
                told = true;
                std::lock_guard lock(m);
                ++waiting;
                cv.notify_all();
            }
            std::this_thread::sleep_for(step);
        };
        // The name is recorded while the slot is still held. The slot was made before the lock and
        // so is given back after it, which means the other waiter cannot take its turn before this
        // entry is made.
        auto slot = wait_for_local_run_slot(*llm, 600, clock, priority);
        std::lock_guard lock(m);
        order.push_back(who);
    };
    // With 1 ms against 50 ms, the background waiter would nearly always win if the first to look
    // got the slot.
    std::thread background(waiter, "background", RunPriority::Background, std::chrono::milliseconds(1));
    std::thread user(waiter, "user", RunPriority::User, std::chrono::milliseconds(50));
    {
        std::unique_lock lock(m);
        // Giving the slot back earlier could let the background run take it before the user's run
        // had started to wait.
        cv.wait(lock, [&] { return waiting == 2; });
    }
    held.reset();
    background.join();
    user.join();
    EXPECT_EQ(order, (std::vector<std::string>{"user", "background"}));
    // The priority follows from the task: tagging gives way, while a summary counts as a user's
    // run.
    EXPECT_EQ(run_priority_for(RouterTask::Tagging), RunPriority::Background);
    EXPECT_EQ(run_priority_for(RouterTask::Summarization), RunPriority::User);
}

TEST_F(LocalRuns, EventNamesAreChecked) {
    // The name has a space in it. The call must report failure and also send nothing.
    EXPECT_FALSE(emit_text_event(app, "bad name", token_stream_event("x", false)));
    EXPECT_TRUE(events_named("bad name").empty());
    // Colons and underscores are allowed in a name.
    EXPECT_TRUE(emit_text_event(app, "llm:chat_notes_internal", token_stream_event("x", false)));
}

namespace {

// Adds a Phi-3 file and a small set of meetings and notes. n1 has a readable card, an unreadable
// one and a meeting; n2 is there to be left out.
class NoteChat : public LocalRuns {
protected:
    NoteChat() {
        auto models = quorlen::platform::home_dir().value() / "Hesmara" / "native" / "models";
        std::filesystem::create_directories(models);
        EXPECT_TRUE(quorlen::write_file_atomic(models / "phi3-mini.gguf", "GGUF"));
        // m2 gets no transcript lines, for the case of a meeting without text.
        exec("INSERT INTO meetings (id, title, started_at) VALUES ('m1', 'Standup', '2026-01-01'), ('m2', 'Empty', '2026-01-02')");
        // The rows are put in out of time order, with a blank text and a trailing space. The
        // chat's context must still read "a b".
        exec("INSERT INTO transcript_lines (id, meeting_id, text, start_ms, end_ms) VALUES "
             "('t2', 'm1', ' ', 2, 3), ('t3', 'm1', 'b', 3, 4), ('t1', 'm1', 'a ', 1, 2)");
        exec("INSERT INTO notes (id, workspace_id, title) VALUES ('n1', 'unclassified', 'Plans'), ('n2', 'unclassified', 'Hidden')");
        // c1 has bold text, which becomes **Ship it** in the context. The body of c2 is no JSON
        // and must be passed over without failing the chat.
        exec(R"(INSERT INTO note_cards (id, body_json, created_at) VALUES
             ('c1', '{"type":"doc","content":[{"type":"paragraph","content":[{"type":"text","text":"Ship it","marks":[{"type":"bold"}]}]}]}', '2026-01-01'),
             ('c2', 'not json', '2026-01-02'), ('c3', '{"type":"paragraph","content":[{"type":"text","text":"secret"}]}', '2026-01-03'))");
        exec("INSERT INTO elements (id, owner_note_id, element_type, source_id) VALUES "
             "('e1', 'n1', 'note_card', 'c1'), ('e2', 'n1', 'note_card', 'c2'), ('e3', 'n1', 'meeting', 'm1')");
        // The mark exclude_from_memory keeps this card out, so n2 has nothing the chat may read.
        exec("INSERT INTO elements (id, owner_note_id, element_type, source_id, exclude_from_memory) VALUES "
             "('e4', 'n2', 'note_card', 'c3', 1)");
    }
};

}  // namespace

TEST_F(NoteChat, LocalAnswerWithTheExactPrompt) {
    // The reply must lose the assistant marker, the colour codes around the text and the end
    // marker, which also stops the run before its sleep.
    script({"<|assistant|>\\n\\x1b[32mThe plan is to ship.\\x1b[0m", "<|end|>", "@exec-sleep 30"});
    // Of the six history entries only the first two count. The empty content, the content that is
    // a list, the number and the bare string are all skipped. An empty provider means a local run,
    // as the log line below shows.
    auto reply = ok("llm_chat_notes", Json{{"noteIds", {"n1"}}, {"meetingIds", {"m1", "m2"}}, {"message", "What is the plan?"},
                                           {"history", Json::array({Json{{"role", "assistant"}, {"content", "Hi"}},
                                                                    Json{{"role", "system"}, {"content", "Earlier"}},
                                                                    Json{{"role", "assistant"}, {"content", ""}},
                                                                    Json{{"content", Json::array({"part"})}}, 5, "x"})},
                                           {"provider", ""}});
    EXPECT_EQ(quorlen::dump_json(reply), R"({"response":"The plan is to ship.","summaryUpdate":null})");
    // Meetings come first, in the order asked for, and then notes, with a rule between them.
    // Within the note the cards come before its meeting, and the unreadable card leaves no trace.
    const std::string context =
        "## Meeting: Standup\n\n### Transcript\na b\n\n---\n\n## Meeting: Empty\n\n(no transcript available)\n\n---\n\n"
        "## Note: Plans\n\n**Ship it**\n\n### Meeting transcript: Standup\n\na b";
    // The history's system entry has no turn of its own: it is added to the chat's system text,
    // and both are sent in a user turn after "Hi".
    EXPECT_EQ(quorlen::read_file(prompt_log_).value_or(""),
              "<|assistant|>\nHi<|end|>\n<|user|>\n" + std::string(kLocalNoteChatSystem) + "\n\nEarlier<|end|>\n<|user|>\nNotes:\n" +
                  context + "\n\nQuestion: What is the plan?<|end|>\n<|assistant|>\n");
    auto args = argv();
    ASSERT_GT(args.size(), 6u);
    // The value after "--predict": a local chat asks for at most 400 tokens.
    EXPECT_EQ(args[6], "400");
    auto debug = quorlen::read_file(llm_debug_log_path()).value_or("");
    EXPECT_NE(debug.find("note-chat RESPONSE =====\nraw output chars: "), std::string::npos);
    EXPECT_NE(llm->log_lines()[0].find("llm_chat_notes called for 1 note(s), 2 meeting(s), provider=local, model=None, "
                                       "message: What is the plan?"),
              std::string::npos);
}

TEST_F(NoteChat, ALongConversationIsFittedToTheEnginesContextAndAContextStopIsMarked) {
    // Forty earlier turns of 1200 characters: far more than the engine's context of 4096 tokens.
    Json history = Json::array();
    // Even turns are the user's and odd ones the assistant's, each with its number in front so
    // that the prompt shows which were kept.
    for (int i = 0; i < 40; ++i)
        history.push_back(Json{{"role", i % 2 ? "assistant" : "user"},
                               {"content", "turn " + std::to_string(i) + " " + std::string(1200, i % 2 ? 'a' : 'u')}});
    const Json args{{"noteIds", {"n1"}}, {"meetingIds", Json::array()}, {"message", "What is the plan?"}, {"history", history}};
    // The end marker and the words after it must not reach the reply.
    script({"The plan is to ship.<|end|> [end of text]"});
    auto reply = ok("llm_chat_notes", args);
    EXPECT_EQ(reply["response"], "The plan is to ship.");
    const auto sent = quorlen::read_file(prompt_log_).value_or("");
    // At about four characters a token, 4096 less the 400 of the answer leave 4 * 3696 = 14784
    // characters, room for some twelve of these turns.
    EXPECT_LT(sent.size(), 4u * (4096 - 400)) << "the answer keeps its room";
    EXPECT_EQ(sent.find("turn 0 "), std::string::npos) << "the oldest turns go first";
    EXPECT_NE(sent.find("turn 39 "), std::string::npos) << "the latest turn stays";
    EXPECT_NE(sent.find("## Note: Plans\n\n**Ship it**"), std::string::npos) << "the notes stay";
    EXPECT_TRUE(sent.ends_with("Question: What is the plan?<|end|>\n<|assistant|>\n"));

    // The engine's context filled: what came is kept, marked as not whole.
    script({"The plan is", "@context-full"});
    // The same request again; only the script differs, so the added mark comes from the way the
    // engine stopped.
    reply = ok("llm_chat_notes", args);
    EXPECT_EQ(reply["response"], "The plan is\n\n[Answer cut off: the model's context was full.]");
}

TEST_F(NoteChat, CloudAnswerThroughTheOpenAiCompatiblePeer) {
    HttpPeer peer;
    // Starts from the project's own provider list and changes only the address of one provider, so
    // its other settings are tested as they are.
    auto cloud = *quorlen::parse_json(*quorlen::read_file(std::filesystem::path(QUORLEN_SOURCE_DIR) / "resources/cloud_providers.json"));
    for (auto& p : cloud["providers"])
        if (p["id"] == "openai") p["baseUrl"] = peer.base_url() + "/v1";
    // The folder is already there, as the fixture's constructor wrote a model catalogue into it.
    ASSERT_TRUE(quorlen::write_file_atomic(resources_ / "resources" / "cloud_providers.json", quorlen::dump_json(cloud)));
    quorlen::net::ClientOptions o{3s, 500ms, 5s};
    // Has to come after the provider file is written and the address changed. All four client
    // kinds get the same short time-outs.
    states.manage<LlmDispatcher>(*build_adapter_http_clients(AdapterClientOptions{o, o, o, o}));
    peer.on("POST", "/v1/chat/completions",
            ScriptedResponse::json(200, R"({"id":"r1","choices":[{"message":{"content":"From the cloud"},"finish_reason":"stop"}],
                                           "usage":{"prompt_tokens":5,"completion_tokens":3}})"));

    // An empty model id counts as none chosen; the provider's name alone is not enough.
    EXPECT_EQ(err("llm_chat_notes", Json{{"noteIds", {"n1"}}, {"meetingIds", Json::array()}, {"message", "Q"},
                                         {"history", Json::array()}, {"provider", "openai"}, {"modelId", ""}}),
              "No cloud model selected");
    std::string long_text(9000, 'x');
    // The é takes two bytes but is one character, and it stands near the start of the context. A
    // cut at 8000 bytes would leave only 7999 characters.
    exec("UPDATE transcript_lines SET text = 'é" + long_text + "' WHERE id = 't1'");
    auto reply = ok("llm_chat_notes", Json{{"noteIds", Json::array()}, {"meetingIds", {"m1"}}, {"message", "Q?"},
                                           {"history", Json::array()}, {"provider", "openai"}, {"modelId", "gpt-4o-mini"}});
    EXPECT_EQ(reply["response"], "From the cloud");
    auto sent = *quorlen::parse_json(peer.last().body);
    EXPECT_EQ(sent["model"], "gpt-4o-mini");
    // The cloud road allows 800 tokens, twice the 400 of the local one.
    EXPECT_EQ(sent["max_tokens"], 800);
    ASSERT_EQ(sent["messages"].size(), 2u);
    EXPECT_EQ(sent["messages"][0]["content"], kCloudNoteChatSystem);
    auto user = sent["messages"][1]["content"].get<std::string>();
    const std::string head = "Notes:\n";
    const std::string tail = "\n\nQuestion: Q?";
    // Must hold before the sizes below are subtracted, as they are unsigned and would wrap round
    // on a shorter text.
    ASSERT_TRUE(user.starts_with(head) && user.ends_with(tail));
    auto context = user.substr(head.size(), user.size() - head.size() - tail.size());
    std::size_t chars = 0;
    // Counts characters by leaving out UTF-8 continuation bytes, whose top bits are 10. For é, C3
    // counts and A9 does not.
    for (unsigned char ch : context) chars += (ch & 0xC0) != 0x80;
    EXPECT_EQ(chars, 8000u) << "the context is cut to 8000 characters";
    EXPECT_NE(quorlen::read_file(llm_debug_log_path()).value_or("").find("note-chat REQUEST (cloud) =====\nprovider: openai\nnote_ids: []"),
              std::string::npos);
}

TEST_F(NoteChat, NothingToReadOrNothingSelected) {
    // The only card of n2 is excluded, so a note is selected but gives no text, which is a
    // different error from selecting nothing.
    auto args = Json{{"noteIds", {"n2"}}, {"meetingIds", Json::array()}, {"message", "Q"}, {"history", Json::array()}};
    EXPECT_TRUE(err("llm_chat_notes", args).starts_with("No readable content found in the selected note(s)."));
    args["noteIds"] = Json::array();
    EXPECT_EQ(err("llm_chat_notes", args), "No notes or meetings in context");
    // The id lists are still empty here, so this also shows that the form of the arguments is
    // checked before the selection.
    args["history"] = "not a list";
    EXPECT_TRUE(err("llm_chat_notes", args).starts_with("invalid args `history` for command `llm_chat_notes`"));
}

TEST(LlmLog, RingKeepsTheLast50) {
    quorlen::testing::TempHome home;
    LlmState state;
    // One line more than the ring holds, so exactly the first is pushed out.
    for (int i = 1; i <= 51; ++i) append_llm_log(state, "line " + std::to_string(i));
    auto lines = state.log_lines();
    ASSERT_EQ(lines.size(), 50u);
    // Each line starts with a stamp in brackets, so only its end is compared.
    EXPECT_TRUE(lines.front().ends_with("] line 2"));
    EXPECT_TRUE(lines.back().ends_with("] line 51"));
}

TEST(LlmLog, DebugFileBlocksAndRotation) {
    quorlen::testing::TempHome home;
    auto path = llm_debug_log_path();
    // With both texts empty the frame still stands: two spaces where the label would be and an
    // empty line for the content.
    write_llm_debug_log("", "");
    std::string text = quorlen::read_file(path).value_or("");
    EXPECT_TRUE(text.starts_with("\n===== ["));
    EXPECT_TRUE(text.ends_with("+00:00]  =====\n\n")) << text;

    // 5 * 1024 * 1024 = 5242880. A file of exactly this size is added to; one byte more, below,
    // and the old content goes.
    ASSERT_TRUE(quorlen::write_file_atomic(path, std::string(5242880, 'x')));
    write_llm_debug_log("L", "C");
    EXPECT_GT(std::filesystem::file_size(path), 5242880u) << "exactly 5 MiB is kept";
    ASSERT_TRUE(quorlen::write_file_atomic(path, std::string(5242881, 'x')));
    write_llm_debug_log("L", "C");
    EXPECT_TRUE(quorlen::read_file(path)->ends_with(" L =====\nC\n"));
    EXPECT_LT(std::filesystem::file_size(path), 100u) << "over 5 MiB starts afresh";
}

namespace {
// Notes what would be opened and reports success, so that no window appears during the test.
struct RecordingHost : quorlen::lib::HostServices {
    std::vector<std::string> opened;
    quorlen::Status open_url(const std::string& url) override {
        opened.push_back(url);
        return {};
    }
};
}  // namespace

TEST_F(LocalModelsTest, OpenDebugLogCreatesTheFileAndShowsItsFolder) {
    RecordingHost recorder;
    // The recorder is a local object, so the fixture's host has to be put back before the test
    // ends.
    app.set_host(recorder);
    auto path = ok("llm_open_debug_log");
    EXPECT_EQ(path, llm_debug_log_path().string());
    EXPECT_TRUE(std::filesystem::exists(llm_debug_log_path()));
    ASSERT_EQ(recorder.opened.size(), 1u);
    // canonical resolves links, since the temporary home may be reached through one, and it needs
    // the file to exist. What is opened is the folder, not the log itself.
    EXPECT_EQ(recorder.opened[0], std::filesystem::canonical(llm_debug_log_path()).parent_path().string());
    app.set_host(host);
}
