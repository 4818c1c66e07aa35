// The question command through the real router at a loopback OpenAI-compatible provider: the
// plain answer, the memory road with a local re-rank, the empty context, and the cloud road that
// falls back to the router.
#include <thread>

#include "llm/commands.h"
#include "memory/embedding.h"
#include "memory/llm_call.h"
#include "memory/profile/vectors.h"
#include "memory/prompts.h"
#include "memory/retrieval.h"
#include "memory/setup.h"
#include "memory/vector_store.h"
#include "memory/worker.h"
#include "router_test_util.h"

namespace quorlen::memory::profile {
// Declared by hand so that RestoredMemory can add the profile commands to its registry. The
// signature has to match the definition exactly, or the test does not link.
void register_commands(lib::CommandRegistry& registry);
}

namespace quorlen::memory {
void register_commands(lib::CommandRegistry& registry);

namespace {

using llm::testing::body_json;
using llm::testing::ScriptedResponse;
using llm::testing::sse_data;

// Each placeholder sits behind its own label, so a test can compare the whole prompt and see which
// part is wrong. The text is pasted into a quoted SQL literal below and therefore must not contain
// a single quote.
constexpr const char* kAnswerTemplate = "ID={identity_descriptor}|CTX={context_passages_block}|Q={user_query}";

// An override is read only for a prompt of the catalogue; until both retrieval prompts are in it,
// the prompts sent are empty and their texts cannot be checked.
bool retrieval_prompts_known() { return find_prompt("answer") && find_prompt("stage_b_reranker"); }

// Drives mem_answer_query from the command down to HTTP. Both router tasks point at one scripted
// peer, and the tests read the outcome from the peer's recorded requests, the emitted events and
// the command's result.
class AnswerRoad : public llm::testing::RouterTest {
protected:
    AnswerRoad() {
        register_commands(registry);
        states.manage(std::make_shared<EmbeddingState>(std::filesystem::path(QUORLEN_MEMORY_MODELS) / "good"));
        // Question answering and memory retrieval share the same peer and path, so the handler
        // below can tell them apart only by the request's stream flag.
        custom_provider_at_peer(llm::RouterTask::Qna);
        custom_provider_at_peer(llm::RouterTask::MemoryRetrieval);
        // Streamed calls are answers, whole ones re-ranks.
        peer.on("POST", "/chat/completions", [this](const quorlen::testing::RecordedRequest& r) {
            // The answer is cut into "Hel" and "lo" so that a test sees whether the pieces arrive
            // in order and are joined. The re-rank branch reads rerank_reply when the request
            // comes in, so a test may change the reply after the fixture is built.
            if (body_json(r).value("stream", false))
                return ScriptedResponse::sse({sse_data(R"({"choices":[{"index":0,"delta":{"content":"Hel"}}]})"),
                                              sse_data(R"({"choices":[{"index":0,"delta":{"content":"lo"},"finish_reason":"stop"}]})"),
                                              sse_data("[DONE]")});
            return llm::testing::openai_answer(rerank_reply);
        });
        exec("INSERT INTO workspaces (id, name) VALUES ('w1', 'Work')");
        exec("INSERT INTO notes (id, workspace_id, title) VALUES ('n1', 'w1', 'Note')");
        exec("INSERT INTO mem_interests (id, name, display_name, source) VALUES ('i1', 'work', 'Work', 'user_declared')");
        // These rows replace the catalogue's texts with short ones whose filled-in form can be
        // written out in an expectation.
        exec("INSERT INTO mem_prompt_overrides (prompt_id, template) VALUES ('answer', '" + std::string(kAnswerTemplate) + "'), "
             "('stage_b_reranker', 'Q={user_query}\n{candidate_tags_block}\nN={top_final_tags}')");
        exec("INSERT INTO mem_user_profile (id, identity_descriptor) VALUES (1, 'a planner')");
    }

    // Three tags every question reaches (whatever vector the small model gives it) and one card
    // chunk on each, the chunk of t2 in a card titled "Budget".
    void seed_memory() {
        // Both floors go down to -1 so that a low or even negative score does not drop a seeded
        // tag.
        setting("mem.retrieval.min_tag_sim", "-1");
        setting("mem.retrieval.strength_threshold", "-1");
        // The number ties the rows together: chunk c2 belongs to element e2, which stands for
        // card2, and carries tag t2. A source list naming c2 therefore proves that t2 was chosen.
        for (int i = 1; i <= 3; ++i) {
            const std::string n = std::to_string(i);
            exec("INSERT INTO mem_tags (id, interest_id, name, display_name, description, source) VALUES ('t" + n + "', 'i1', 'tag" +
                 n + "', 'Tag " + n + "', 'about " + n + "', 'user_declared')");
            exec("INSERT INTO note_cards (id, title) VALUES ('card" + n + "', '" + (i == 2 ? "Budget" : "Other") + "')");
            exec("INSERT INTO elements (id, owner_note_id, element_type, source_id) VALUES ('e" + n + "', 'n1', 'note_card', 'card" + n + "')");
            // The end offset 9 is the length of "passage 1": eight characters and one digit. It
            // stays right only while the loop keeps to single digits.
            exec("INSERT INTO mem_content_chunks (id, element_id, seq_index, text_content, char_start, char_end, content_hash, source_kind) "
                 "VALUES ('c" + n + "', 'e" + n + "', 0, 'passage " + n + "', 0, 9, 'h" + n + "', 'note_para')");
            exec("INSERT INTO mem_chunk_tags (chunk_id, tag_id, strength, source) VALUES ('c" + n + "', 't" + n + "', 1.0, 'user_manual')");
            Vector v(kEmbeddingDim, 0.0f);
            // One component of 1 at index i gives three unit vectors at right angles, so no two
            // tags look alike to the search.
            v[static_cast<std::size_t>(i)] = 1.0f;
            auto conn = db_.lock();
            ASSERT_TRUE(insert_embedding(*conn, "mem_tag", "t" + n, vector_to_bytes(v)));
        }
    }
    // Replaces an existing value, so a test may set the same key twice. A failed ASSERT leaves
    // only this helper; the test that called it runs on.
    void setting(const std::string& key, const std::string& value) {
        auto conn = db_.lock();
        ASSERT_TRUE(conn->execute("INSERT OR REPLACE INTO app_settings (key, value) VALUES (?1, ?2)", key, value));
    }
    // Keeps only the answer calls, in the order they arrived, because a re-rank is sent without
    // the stream flag.
    std::vector<quorlen::testing::RecordedRequest> streamed_requests() {
        std::vector<quorlen::testing::RecordedRequest> out;
        for (const auto& r : peer.requests())
            if (body_json(r).value("stream", false)) out.push_back(r);
        return out;
    }
    // Joins the text of the token events and writes "|" for each event marked done. "Hel", "lo"
    // and one final done read as "Hello|", so a missing, early or repeated done shows up in the
    // comparison.
    std::string tokens() {
        std::string all;
        for (const auto& e : events_named("mem:answer_token")) all += e["token"].get<std::string>() + (e["done"].get<bool>() ? "|" : "");
        return all;
    }
    // Lists the memory events with runs of the same name folded into one: token, token, manifest
    // gives token, manifest. Other events are dropped before the comparison, so one arriving
    // between two tokens does not split the run. It reads the shared list directly and so must
    // hold its mutex.
    std::vector<std::string> event_order() {
        std::lock_guard<std::mutex> lock(seen_mutex);
        std::vector<std::string> names;
        for (const auto& [name, payload] : seen)
            if (name.starts_with("mem:") && (names.empty() || names.back() != name)) names.push_back(name);
        return names;
    }
    Json ask(const std::string& query, bool use_memory, Json history = Json::array()) {
        return ok("mem_answer_query", Json{{"query", query}, {"history", history}, {"useMemory", use_memory}});
    }

    // The invented id has a higher relevance than t2, so the tests also cover an unknown tag that
    // is ranked first.
    std::string rerank_reply = R"({"tags": [{"id": "t2", "relevance": 0.9}, {"id": "made-up", "relevance": 1.0}]})";
};

TEST_F(AnswerRoad, WithoutMemoryTheBareQuestionGoesToTheRouter) {
    // The history mixes the two accepted shapes, an object with role and content and a pair of
    // strings. Both must parse, even though neither reaches the provider.
    auto result = ask("What is up?", false, Json::array({Json{{"role", "user"}, {"content", "earlier"}}, Json::array({"assistant", "reply"})}));
    // The result is a JSON string holding the text "[]", not an empty array. Callers parse it a
    // second time.
    EXPECT_EQ(result, "[]");
    ASSERT_EQ(peer.request_count(), 1u);
    auto body = body_json(peer.last());
    ASSERT_EQ(body["messages"].size(), 2u) << "the history is not sent";
    EXPECT_EQ(body["messages"][0]["content"], "You are Quorlen AI, a helpful personal assistant.");
    EXPECT_EQ(body["messages"][1]["content"], "What is up?");
    EXPECT_EQ(body["max_tokens"], 1024);
    EXPECT_FLOAT_EQ(body["temperature"].get<float>(), 0.5f);
    EXPECT_EQ(tokens(), "Hello|");
    EXPECT_TRUE(events_named("mem:answer_manifest").empty());
}

TEST_F(AnswerRoad, AnOnDeviceAnswerFitsTheEnginesContextAndStreamsNoEngineMarkers) {
    auto prompt_file = local_engine_standin("gemma-4-E4B-it-Q4_K_M.gguf");
    // Only the answer moves to the local engine. Memory retrieval still points at the peer, so the
    // re-rank in this test goes over HTTP.
    pin(llm::RouterTask::Qna, "local", "gemma-4-e4b-q4-k-m");
    auto script = temp_home_.root() / "script.txt";
    // The expected answer joins "The budget " and "moves to Monday." directly, so the line break
    // in the script only separates pieces. The end-of-turn marker, the end-of-text trailer and the
    // written-out \n\n must all be gone from the events.
    ASSERT_TRUE(quorlen::write_file_atomic(script, "The budget \nmoves to Monday.<end_of_turn>\n [end of text]\\n\\n\n"));
    ::setenv("LLAMA_STANDIN_SCRIPT", script.c_str(), 1);
    // An identity of 30,000 characters puts the prompt far past the engine's context.
    std::string identity;
    // Each line has 18 fixed characters, the digits of its number and a line break, so the
    // thousand lines come to 21,890 characters.
    for (int i = 0; i < 1000; ++i) identity += "a planner of line " + std::to_string(i) + "\n";
    exec("UPDATE mem_user_profile SET identity_descriptor = '" + identity + "'");
    seed_memory();
    // The script variable is set only around this call, so that tests running later in the same
    // process do not pick it up.
    ask("When is the review?", true);
    ::unsetenv("LLAMA_STANDIN_SCRIPT");
    EXPECT_EQ(tokens(), "The budget moves to Monday.|") << "the pieces the view shows carry no marker of the engine";
    const auto sent = quorlen::read_file(prompt_file).value_or("");
    // Of 4096 tokens, 1024 are kept for the answer. The remaining 3072 at four bytes each allow
    // 12,288 bytes, which the identity alone exceeds, so the prompt has to be shortened.
    EXPECT_LT(sent.size(), 4u * (4096 - 1024)) << "the answer keeps its room";
    // The cut is taken from the middle. The template puts the question at the very end, which is
    // why the next check can expect it whole.
    EXPECT_NE(sent.find("[... middle omitted ...]"), std::string::npos);
    EXPECT_NE(sent.find("Q=When is the review?"), std::string::npos) << "the question always stays";
}

TEST_F(AnswerRoad, AHistoryOfTheWrongShapeIsRefusedBeforeAnyCall) {
    // Three ways to be malformed: an object without content, a pair with only one entry, and a
    // value that is not a list. The error has to name the history argument.
    for (const Json& history : {Json::array({Json{{"role", "user"}}}), Json::array({Json::array({"user"})}), Json("text")}) {
        auto error = err("mem_answer_query", Json{{"query", "q"}, {"history", history}, {"useMemory", false}});
        EXPECT_NE(error.find("history"), std::string::npos) << error;
    }
    EXPECT_EQ(peer.request_count(), 0u);
}

TEST_F(AnswerRoad, TheMemoryRoadReRanksPacksAnswersThenSendsTheManifest) {
    seed_memory();
    auto result = ask("How is the budget?", true);

    // The first recorded request must be the re-rank, because its result decides which passages
    // the answer prompt contains.
    auto rerank = peer.requests().front();
    auto rerank_body = body_json(rerank);
    EXPECT_FALSE(rerank_body.value("stream", false)) << "the re-rank comes first and is not streamed";
    EXPECT_EQ(rerank_body["max_tokens"], 512);
    EXPECT_FLOAT_EQ(rerank_body["temperature"].get<float>(), 0.2f);
    auto answers = streamed_requests();
    ASSERT_EQ(answers.size(), 1u);
    auto body = body_json(answers[0]);
    EXPECT_EQ(body["messages"][0]["content"], "You are Quorlen AI, a personal knowledge assistant. Answer concisely and cite sources.");
    if (retrieval_prompts_known()) {
        const auto rerank_prompt = rerank_body["messages"][1]["content"].get<std::string>();
        EXPECT_TRUE(rerank_prompt.starts_with("Q=How is the budget?\n")) << rerank_prompt;
        EXPECT_NE(rerank_prompt.find("id: t2\nname: Tag 2\ndescription: about 2"), std::string::npos) << rerank_prompt;
        // Six is the limit used when no setting is stored. It is not the number of candidates, of
        // which there are three.
        EXPECT_TRUE(rerank_prompt.ends_with("\nN=6")) << rerank_prompt;
        EXPECT_EQ(body["messages"][1]["content"],
                  "ID=a planner|CTX=[Source 1] \u2014 Budget (note_para)\npassage 2|Q=How is the budget?")
            << "only the re-ranked tag's chunk; the made-up id matches nothing";
    }

    // The expected text stops just before the value of createdAt, since the seeding sets no
    // creation time and the value differs from run to run.
    const std::string expected = R"([{"sourceN":1,"chunkId":"c2","elementId":"e2","kind":"note_para","title":"Budget","createdAt":")";
    ASSERT_TRUE(result.is_string());
    EXPECT_TRUE(result.get<std::string>().starts_with(expected)) << result;
    auto manifest = events_named("mem:answer_manifest");
    ASSERT_EQ(manifest.size(), 1u);
    EXPECT_EQ(manifest[0], result) << "the manifest is the result's JSON text, as a string";
    // The manifest must follow the last token. Since runs are folded, a token arriving after it
    // would appear as a third entry.
    EXPECT_EQ(event_order(), (std::vector<std::string>{"mem:answer_token", "mem:answer_manifest"}));
    EXPECT_EQ(tokens(), "Hello|");
}

TEST_F(AnswerRoad, AnUnreadableReRankFallsBackToTheBestStageACandidates) {
    seed_memory();
    // With a limit of one, the fallback has to cut the candidate list too. Each tag has exactly
    // one chunk, so one source means one tag, while an uncut list would give three.
    setting("mem.retrieval.top_tags_final", "1");
    rerank_reply = "I cannot rank these.";
    auto result = ask("budget", true);
    auto sources = *parse_json(result.get<std::string>());
    ASSERT_EQ(sources.size(), 1u) << "one candidate, the first of stage A";
}

// With the on-device model a summary asks the memory, whose re-rank runs on the engine too. A
// re-rank that printed nothing is not run a second time, neither at once nor when the summary is
// asked again: the summary goes on with the passages of the first stage's order.
TEST_F(AnswerRoad, ASummaryRunsTheReRankOnceAndAnEmptyOneKeepsTheFirstStagesOrder) {
    llm::register_commands(registry);
    // The hook is the way from a summary into the memory: it hands the summary's question and
    // token budget to the same retrieval code.
    llm::set_memory_context_hook([](const lib::AppHandle& a, const std::string& q, std::uint32_t budget) {
        return retrieve_memory_context(a, q, budget);
    });
    const auto prompt_file = local_engine_standin("gemma-4-E4B-it-Q4_K_M.gguf");
    for (auto task : {llm::RouterTask::Summarization, llm::RouterTask::MemoryRetrieval}) pin(task, "local", "gemma-4-e4b-q4-k-m");
    seed_memory();
    exec("INSERT INTO legacy_meetings (id, title) VALUES ('m1', 'Budget review')");
    exec("INSERT INTO legacy_transcript_lines (id, meeting_id, text, timestamp) VALUES ('l1', 'm1', 'The budget moves.', 1000)");
    // A summary does not wait for the sentence model to load, and without it asks no memory.
    ASSERT_TRUE(states.get<EmbeddingState>()->init());

    const auto runs = temp_home_.root() / "runs.txt";
    const auto script = temp_home_.root() / "script.txt";
    // The first line limits the output to prompts containing the summary's instruction. The
    // re-rank's prompt does not match and gets nothing, which is the empty reply this test needs.
    ASSERT_TRUE(quorlen::write_file_atomic(
        script, "@only-for-prompt-with Summarise this meeting\n"
                R"({"tldr":"Budget moves","keyPoints":[],"actionItems":[],"decisions":[]})"));
    ::setenv("LLAMA_STANDIN_SCRIPT", script.c_str(), 1);
    ::setenv("LLAMA_STANDIN_ARGV", runs.c_str(), 1);
    auto summary = call("llm_summarise_routed", Json{{"meetingId", "m1"}});
    ASSERT_TRUE(summary) << summary.error();
    EXPECT_EQ((*summary)["tldr"], "Budget moves");
    // The second summary must manage without a new re-rank, so the empty outcome has to be
    // remembered from the first call.
    auto again = call("llm_summarise_routed", Json{{"meetingId", "m1"}});
    ::unsetenv("LLAMA_STANDIN_SCRIPT");
    ::unsetenv("LLAMA_STANDIN_ARGV");
    ASSERT_TRUE(again) << again.error();

    // One block of arguments per engine run; the re-rank's asks for 512 tokens.
    const auto argv = quorlen::read_file(runs).value_or("");
    std::size_t engine_runs = 0, reranks = 0;
    for (std::size_t at = argv.find("\n--\n"); at != std::string::npos; at = argv.find("\n--\n", at + 1)) ++engine_runs;
    // Arguments are logged one to a line, and the line break after 512 keeps a longer number such
    // as 5120 from matching. A missing log reads as empty text and fails the count below.
    for (std::size_t at = argv.find("--predict\n512\n"); at != std::string::npos; at = argv.find("--predict\n512\n", at + 1))
        ++reranks;
    EXPECT_EQ(reranks, 1u) << argv;
    // One re-rank and two summaries make three. A retry inside the first call or a new re-rank in
    // the second would make it four.
    EXPECT_EQ(engine_runs, 3u) << "the re-rank and the two summaries";
    const auto sent = quorlen::read_file(prompt_file).value_or("");
    EXPECT_NE(sent.find("Relevant context from past meetings and notes:"), std::string::npos)
        << "the first stage's passages reach the summary";
    // All three passages are expected because the empty re-rank removed none of the candidates.
    for (const char* passage : {"passage 1", "passage 2", "passage 3"}) EXPECT_NE(sent.find(passage), std::string::npos) << passage;
}

TEST_F(AnswerRoad, NoPassagesStillAnswersWithoutAManifest) {
    // Nothing was seeded here, so the memory is empty as well as the question. The answer is still
    // requested, with the fixed no-passages text in place of the context.
    auto result = ask("", true);
    EXPECT_EQ(result, "[]");
    auto answers = streamed_requests();
    ASSERT_EQ(answers.size(), 1u);
    if (retrieval_prompts_known()) {
        EXPECT_EQ(body_json(answers[0])["messages"][1]["content"], std::string("ID=a planner|CTX=") + kNoPassagesText + "|Q=")
            << "an empty question is used as it is";
    }
    EXPECT_TRUE(events_named("mem:answer_manifest").empty());
}

TEST_F(AnswerRoad, AFailedCloudAnswerFallsBackToTheRouterWithTheCloudBudget) {
    seed_memory();
    setting("mem.retrieval.stage_b_mode", "cloud");
    // Each passage has two words, so three of them need six. Three sources in the result can
    // therefore not have been packed under this local limit of 3.
    setting("mem.retrieval.context_tokens_local", "3");
    auto result = ask("budget", true);

    // Two failures come before the answer: first the cloud re-rank falls back, then the cloud
    // answer. Only after that does the router stream its tokens.
    EXPECT_EQ(event_order(), (std::vector<std::string>{"mem:stage_b_fallback", "mem:answer_cloud_failed", "mem:answer_token",
                                                         "mem:answer_manifest"}));
    EXPECT_EQ(events_named("mem:answer_cloud_failed").size(), 1u);
    EXPECT_TRUE(events_named("mem:answer_cloud_failed")[0].is_string());
    EXPECT_EQ(streamed_requests().size(), 1u) << "the router answers once";
    auto sources = *parse_json(result.get<std::string>());
    EXPECT_EQ(sources.size(), 3u) << "packed under the cloud budget, not the local 3 words";
    // Every recorded request is streamed, so the failed cloud re-rank was not made up for by a
    // local one.
    for (const auto& r : peer.requests()) EXPECT_TRUE(body_json(r).value("stream", false)) << "no local re-rank in cloud mode";
}

TEST_F(AnswerRoad, StageBModesAreExactWords) {
    seed_memory();
    // The capital letter is the point: the mode is compared exactly, and an unknown word behaves
    // like the local mode.
    setting("mem.retrieval.stage_b_mode", "Cloud");
    ask("budget", true);
    EXPECT_TRUE(events_named("mem:answer_cloud_failed").empty()) << "\"Cloud\" is the local mode and the router road";
    EXPECT_EQ(peer.request_count(), 2u) << "a local re-rank and the answer";

    // The count starts again from zero here, so the single request expected below is the answer of
    // the second question alone.
    peer.clear_requests();
    setting("mem.retrieval.stage_b_mode", "disabled");
    auto result = ask("budget", true);
    EXPECT_EQ(peer.request_count(), 1u) << "no re-rank";
    EXPECT_EQ(parse_json(result.get<std::string>())->size(), 3u);
}

// A backup restored after the memory was cleared: the import makes the vocabulary's vectors at
// once, the worker cuts the card again and tags it with the imported tag, and the same question
// cites the card again. The tagging model names every candidate it is offered.
class RestoredMemory : public AnswerRoad {
protected:
    RestoredMemory() {
        profile::register_commands(registry);
        states.manage(worker_state);
        // Tagging calls are answered in the process, so they do not appear among the peer's
        // requests.
        states.manage(std::make_shared<MemoryCompleter>(MemoryCompleter{[](const lib::AppHandle&, llm::RouterRequest r) {
            return tagging_answer(r);
        }}));
        connect_vocabulary_embedder(runtime, states.get_shared<EmbeddingState>(), db_.shared_state());
        // The callback keeps its own copy of the signal pointer and does not refer back to the
        // fixture.
        profile::set_tagger_wake([signal = worker_state->wake_signal] { notify_tagger_worker(*signal); });
        auto worker = spawn_tagger_worker(app, worker_state->wake_signal);
        // A constructor cannot use a fatal assertion, so a failed start is recorded and leaves the
        // thread empty, which the destructor checks for.
        EXPECT_TRUE(worker) << worker.error();
        if (worker) thread = std::move(*worker);
    }
    // The two hooks are cleared first, so nothing calls into this test's objects later. The worker
    // is then stopped and joined before the base class takes down the database and the app it
    // uses. Destroying a thread that is still joinable would end the whole process.
    ~RestoredMemory() override {
        profile::set_tagger_wake(nullptr);
        profile::set_vocabulary_embedder(nullptr);
        if (thread.joinable()) {
            stop_tagger_worker(*worker_state->wake_signal);
            thread.join();
        }
    }

    // Plays the tagging model: it gathers each candidate id from the prompt and returns them all
    // with full strength. A prompt without candidates gets the skip reply.
    static Result<llm::CompletionResponse> tagging_answer(const llm::RouterRequest& request) {
        llm::CompletionResponse reply;
        reply.content = R"({"skip": true})";
        const std::string& prompt = request.messages.back().content;
        Json tags = Json::array();
        for (std::size_t at = prompt.find("- id: "); at != std::string::npos; at = prompt.find("- id: ", at + 1)) {
            // Six is the length of the searched prefix, and the id runs up to the next comma, so
            // "- id: t1, ..." yields "t1". Without a comma the length becomes very large and
            // substr stops at the end of the prompt.
            const auto start = at + 6;
            tags.push_back(Json{{"id", prompt.substr(start, prompt.find(',', start) - start)}, {"strength", 1.0}, {"rationale", "fits"}});
        }
        if (!tags.empty()) reply.content = dump_json(Json{{"tags", tags}});
        return reply;
    }
    // Waits (generously) for the n-th "mem:tagging_complete" of the run and an idle queue.
    bool tagged(std::size_t n) {
        // Both conditions are needed. Events add up over the test, so the second pass waits for
        // two, and the job count makes sure that nothing is still queued or running.
        auto idle = [&] {
            return events_named("mem:tagging_complete").size() >= n &&
                   count("SELECT COUNT(*) FROM mem_tagging_jobs WHERE status IN ('pending', 'running')") == 0;
        };
        // Polls up to 600 times at 50 ms, about 30 seconds, and returns as soon as the work is
        // done. The check after the loop decides, so a finish during the last sleep still counts.
        for (int i = 0; i < 600 && !idle(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return idle();
    }
    // Asks through the full memory road and returns the element ids in the order of the sources.
    // An answer without passages parses as an empty list.
    std::vector<std::string> cited(const std::string& question) {
        std::vector<std::string> elements;
        const Json sources = *parse_json(ask(question, true).get<std::string>());
        for (const auto& source : sources) elements.push_back(source["elementId"].get<std::string>());
        return elements;
    }

    // Also held by the managed states; the copy here lets the destructor reach the wake signal.
    std::shared_ptr<TaggerWorkerState> worker_state = std::make_shared<TaggerWorkerState>();
    std::thread thread;
};

TEST_F(RestoredMemory, AClearedMemoryComesBackFromItsBackupAndCitesTheNoteAgain) {
    // The base fixture's profile and interest are removed, so the backup holds only what the
    // commands below create. The later count of two vectors depends on this.
    exec("DELETE FROM mem_user_profile; DELETE FROM mem_interests");
    ok("mem_profile_upsert", Json{{"input", Json{{"identityDescriptor", "a planner"}, {"primaryDomains", "[]"}, {"stability", 0.5},
                                                  {"setupMode", "done"}}}});
    const std::string interest = ok("mem_interest_add", Json{{"input", Json{{"name", "money"}, {"displayName", "Money"},
                                                                            {"description", "budgets"}, {"weight", 1},
                                                                            {"source", "user_declared"}}}})["id"].get<std::string>();
    ok("mem_tag_add", Json{{"input", Json{{"interestId", interest}, {"name", "budget"}, {"displayName", "Budget"},
                                          {"description", "quarterly budget review plan"}, {"weight", 1}, {"source", "user_declared"}}}});
    // The peer's re-rank reply names t2, which is not the id of the tag added here, so a re-rank
    // would pick nothing useful.
    setting("mem.retrieval.stage_b_mode", "disabled");
    // The card's only paragraph repeats the tag's description word for word, which makes for a
    // clear match, and it is short enough to give a single chunk.
    exec("INSERT INTO note_cards (id, title, body_json) VALUES ('card', 'Budget plan', "
         "'{\"type\":\"doc\",\"content\":[{\"type\":\"paragraph\",\"content\":[{\"type\":\"text\",\"text\":\"quarterly budget review plan\"}]}]}')");
    exec("INSERT INTO elements (id, owner_note_id, element_type, source_id) VALUES ('e-card', 'n1', 'note_card', 'card')");
    ASSERT_EQ(ok("mem_ingest_element", Json{{"elementId", "e-card"}})["chunksCreated"], 1);
    ASSERT_TRUE(tagged(1));
    ASSERT_EQ(cited("budget review"), std::vector<std::string>{"e-card"}) << "the note is cited before the backup";

    const std::string backup = ok("mem_profile_export").get<std::string>();
    EXPECT_TRUE(ok("mem_clear_all_data").is_null());
    // With no chunks left, the citation at the end can only come from a card that was cut again
    // after the import.
    EXPECT_EQ(count("SELECT COUNT(*) FROM mem_content_chunks"), 0);
    EXPECT_TRUE(ok("mem_profile_import", Json{{"json", backup}, {"overwrite", false}}).is_null());
    // One tag and one interest make two. This is checked before waiting for the worker, so the
    // import itself must have written the vectors.
    EXPECT_EQ(count("SELECT COUNT(*) FROM embeddings WHERE parent_kind IN ('mem_tag', 'mem_interest')"), 2)
        << "the imported rows have their vectors as soon as the import answers";

    ASSERT_TRUE(tagged(2));
    // Index 1 is the second tagging event, the one after the import. It exists because the wait
    // above has already seen two.
    EXPECT_EQ(events_named("mem:tagging_complete")[1]["tagsApplied"], 1) << "the ingest job cut the card again and tagged it";
    EXPECT_EQ(count("SELECT COUNT(*) FROM mem_tagging_jobs"), 1) << "and queued no second pass for it";
    EXPECT_EQ(cited("budget review"), std::vector<std::string>{"e-card"}) << "the restored memory cites the same note";
}

}  // namespace
}  // namespace quorlen::memory
