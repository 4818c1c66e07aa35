/*
 * Checks the way from a text to its vector, and the loading of the model that computes it.
 * Tokenizer tests compare ids with the vocabulary of a fixture tokenizer, and vector tests
 * recompute each result from the fixture model's simple formula. Loading tests drive
 * EmbeddingState, which holds one load slot and one outcome: whoever takes the slot must run the
 * load or give it back, and init waits for a load that is taken. Some of them count the session's
 * worker threads through a starter function passed to the load, which shows who loaded the model
 * and whether its threads come to rest.
 */
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <atomic>
#include <cmath>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "core/json.h"
#include "memory/embedding.h"
#include "memory/tokenizer.h"
#include "memory_test_util.h"
#include "support/temp_home.h"

namespace quorlen::memory {
namespace {

using testing::model_dir;

// Reads the whole file. A missing file gives an empty text and no error here, so the failure shows
// up in the parsing that follows.
std::string fixture_text(const char* name) {
    std::ifstream in(std::filesystem::path(QUORLEN_MEMORY_FIXTURES) / name);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The tokenizer and the vocabulary come from the same JSON, so the cases can name tokens by their
// text and need no ids written out. A failed assertion in SetUp keeps the test body from running
// with an empty tok.
class TokenizerTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto t = Tokenizer::from_json(fixture_text("tokenizer.json"));
        ASSERT_TRUE(t) << t.error();
        tok = *t;
        vocab = parse_json(fixture_text("tokenizer.json"))->at("model").at("vocab");
    }
    // at throws for a token the vocabulary lacks, so a misspelt expectation fails the test and
    // does not turn into some default id.
    std::int64_t id(const std::string& token) { return vocab.at(token).get<std::int64_t>(); }
    std::shared_ptr<Tokenizer> tok;
    Json vocab;
};

TEST_F(TokenizerTest, TextsBecomeTheWordPiecesOfTheRealAlgorithm) {
    struct Case {
        std::string text;
        std::vector<std::string> tokens;
        const char* why;
    };
    // One character over the limit; the text of exactly 100 at the end of the test covers the
    // other side.
    std::string long_word(101, 'x');
    // Non-ASCII input is written as UTF-8 bytes. A \x escape takes in every hex digit after it, so
    // a new case must not put a digit or a letter from a to f directly behind one. In the last
    // case b becomes [UNK] because the vocabulary has no such piece.
    std::vector<Case> cases = {
        {"Hello world", {"hello", "world"}, "lower-cased words"},
        {"", {}, "empty text"},
        {"he\x01ll\xE2\x80\x8Bo\tworld\n", {"hello", "world"}, "C and Cf characters dropped, tab and LF separate"},
        {"\xE4\xB8\xAD\xE5\x9B\xBD\xE4\xBA\xBA", {"中", "国", "人"}, "CJK characters stand alone"},
        {"Caf\xC3\xA9 na\xC3\xAFve R\xC3\xA9sum\xC3\xA9", {"cafe", "naive", "resume"}, "accents stripped"},
        {"\xC4\xB0", {"i"}, "dotted capital I loses its dot"},
        {"unable playing", {"un", "##able", "play", "##ing"}, "greedy longest word pieces"},
        {"tags!?", {"tags", "!", "?"}, "punctuation isolated"},
        {"\xC2\xBFtag", {"\xC2\xBF", "tag"}, "non-ASCII punctuation isolated"},
        {long_word, {"[UNK]"}, "a word over 100 characters is one unknown"},
        {"zebra", {"[UNK]"}, "a word without pieces is one unknown"},
        {"a [SEP] b", {"a", "[SEP]", "[UNK]"}, "a literal special token keeps its id"},
    };
    for (const auto& c : cases) {
        std::vector<std::int64_t> expected;
        for (const auto& t : c.tokens) expected.push_back(id(t));
        EXPECT_EQ(tok->word_piece_ids(c.text), expected) << c.why;
    }
    // 100 ids for 100 characters means that each piece covers a single x.
    std::string hundred(100, 'x');
    EXPECT_EQ(tok->word_piece_ids(hundred).size(), 100u) << "100 characters are still cut into pieces";
}

TEST_F(TokenizerTest, EncodingsAreFramedCutAndPaddedTo256) {
    auto e = tok->encode("hello world");
    ASSERT_EQ(e.ids.size(), 256u);
    // The frame is 101 in front and 102 behind the text, and 0 fills the rest. Two words and the
    // frame make the four ones in the attention mask.
    EXPECT_EQ(std::vector<std::int64_t>(e.ids.begin(), e.ids.begin() + 5), (std::vector<std::int64_t>{101, id("hello"), id("world"), 102, 0}));
    EXPECT_EQ(std::count(e.attention_mask.begin(), e.attention_mask.end(), 1), 4);

    std::string words;
    // 300 words give at least 300 tokens, of which 254 fit between the two frame tokens. The
    // closing 102 must therefore be set after the cut, or the cut would remove it.
    for (int i = 0; i < 300; ++i) words += "word ";
    auto longe = tok->encode(words);
    EXPECT_EQ(longe.ids.front(), 101);
    EXPECT_EQ(longe.ids.back(), 102) << "the end of a long text is cut, the frame stays";
    EXPECT_EQ(std::count(longe.attention_mask.begin(), longe.attention_mask.end(), 1), 256);

    // The lengths differ widely, so padding to the longest text of the batch, or any mix-up
    // between neighbours, would show as a difference from the single encodings.
    std::vector<std::string> batch = {"hello", words, "", "caf\xC3\xA9"};
    auto encoded = tok->encode_batch(batch);
    for (std::size_t i = 0; i < batch.size(); ++i) EXPECT_EQ(encoded[i].ids, tok->encode(batch[i]).ids) << "batch = single";
}

TEST(TokenizerDescription, UnsupportedPartsAreRefused) {
    auto base = parse_json(fixture_text("tokenizer.json")).value();
    struct Case {
        const char* pointer;
        Json value;
        const char* message;
    };
    std::vector<Case> cases = {
        {"/normalizer/type", "NFKC", "unsupported normalizer type NFKC"},
        {"/model/type", "BPE", "unsupported model type BPE"},
        {"/post_processor/type", "RobertaProcessing", "unsupported post_processor type RobertaProcessing"},
        {"/pre_tokenizer/type", "ByteLevel", "unsupported pre_tokenizer type ByteLevel"},
    };
    // Each case changes one field of a working description, so the message can only come from that
    // part.
    for (const auto& c : cases) {
        Json doc = base;
        doc[Json::json_pointer(c.pointer)] = c.value;
        auto t = Tokenizer::from_json(dump_json(doc));
        ASSERT_FALSE(t);
        EXPECT_EQ(t.error(), c.message);
    }
    EXPECT_FALSE(Tokenizer::from_json("not json"));
    Json bert = base;
    // BertProcessing is a second accepted way to describe the same frame. An empty text becomes
    // 101 followed by 102, which puts 102 at index 1.
    bert["post_processor"] = Json{{"type", "BertProcessing"}, {"sep", Json::array({"[SEP]", 102})}, {"cls", Json::array({"[CLS]", 101})}};
    auto t = Tokenizer::from_json(dump_json(bert));
    ASSERT_TRUE(t) << t.error();
    EXPECT_EQ((*t)->encode("").ids[1], 102);
}

// The fixture model answers E[id] + type id; the expected vector is the normalised mean.
Vector expected_vector(const Tokenizer& tok, const std::string& text) {
    auto e = tok.encode(text);
    Vector v(kEmbeddingDim, 0.0f);
    float count = 0;
    for (std::size_t p = 0; p < 256; ++p) {
        // Padding positions stay out of both the sum and the count, or short texts would be pulled
        // towards the vector of the padding token.
        if (!e.attention_mask[p]) continue;
        // The same formula as in the fixture model, so the two must change together. For id 101
        // and d = 0: 101 * 31 = 3131, the remainder by 97 is 27, and 27 / 97 - 0.5 is about -0.22,
        // plus the type id.
        for (std::size_t d = 0; d < kEmbeddingDim; ++d)
            v[d] += static_cast<float>((e.ids[p] * 31 + static_cast<std::int64_t>(d) * 17) % 97) / 97.0f - 0.5f +
                    static_cast<float>(e.type_ids[p]);
        count += 1;
    }
    float norm = 0;
    // The norm is summed from the values already divided by count, and it must be complete before
    // the second loop divides by its root. Count is not zero here, as even an empty text has its
    // frame tokens.
    for (auto& x : v) x /= count, norm += x * x;
    for (auto& x : v) x /= std::sqrt(norm);
    return v;
}

TEST(Embedding, VectorsAreTheNormalisedMeanOfTheRealTokens) {
    EmbeddingState state(model_dir("good"));
    auto model = state.init();
    ASSERT_TRUE(model) << model.error();
    // The empty text still averages its frame tokens, and the last text has characters of several
    // bytes each, so tokens and bytes cannot be confused.
    std::vector<std::string> texts = {"hello world", "", "the quarterly budget review", "\xE4\xB8\xAD\xE5\x9B\xBD"};
    auto vectors = embed_texts(**model, texts);
    ASSERT_TRUE(vectors) << vectors.error();
    ASSERT_EQ(vectors->size(), texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) {
        auto expected = expected_vector(*(*model)->tokenizer, texts[i]);
        ASSERT_EQ((*vectors)[i].size(), kEmbeddingDim);
        for (std::size_t d = 0; d < kEmbeddingDim; ++d) ASSERT_NEAR((*vectors)[i][d], expected[d], 1e-6) << texts[i] << " at " << d;
        // Each text is embedded again alone, so its vector must not depend on the others in the
        // batch.
        auto single = embed_texts(**model, {texts[i]});
        for (std::size_t d = 0; d < kEmbeddingDim; ++d) ASSERT_NEAR((*single)[0][d], (*vectors)[i][d], 1e-6) << "batch = single";
    }
    // An empty list is a success with no vectors, not an error.
    auto none = embed_texts(**model, {});
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
}

TEST(Embedding, ATokenizerThatAddsNothingGivesTheExactZeroVectorForEmptyText) {
    quorlen::testing::TempHome home;
    auto dir = home.root() / "bare";
    std::filesystem::create_directories(dir);
    std::filesystem::copy_file(model_dir("good") / "model.onnx", dir / "model.onnx");
    auto doc = parse_json(fixture_text("tokenizer.json")).value();
    // Without a post processor no frame is added, so an empty text has no real token and its mask
    // is all zeros. The mean then has nothing to divide by, and the result must be exact zeros and
    // not NaN.
    doc["post_processor"] = nullptr;
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // init reads it.
    std::ofstream(dir / "tokenizer.json") << dump_json(doc);
    EmbeddingState state(dir);
    auto model = state.init();
    ASSERT_TRUE(model) << model.error();
    auto v = embed_texts(**model, {""});
    ASSERT_TRUE(v) << v.error();
    EXPECT_EQ((*v)[0], Vector(kEmbeddingDim, 0.0f));
}

// These models load without complaint, so init succeeds. The output's name, element type and shape
// are only held against the contract when embed_texts runs the model, and the error comes from
// there.
TEST(Embedding, ModelsOutsideTheContractFailEveryCall) {
    struct Case {
        const char* variant;
        const char* message;
    };
    std::vector<Case> cases = {
        {"renamed", "model output 'last_hidden_state' not found"},
        {"int64", "downcast to Tensor<f32>"},
        {"narrow", "model output 'last_hidden_state' has shape [1, 256, 16], expected [1, 256, 384]"},
    };
    for (const auto& c : cases) {
        EmbeddingState state(model_dir(c.variant));
        auto model = state.init();
        ASSERT_TRUE(model) << c.variant << ": " << model.error();
        auto v = embed_texts(**model, {"hello"});
        ASSERT_FALSE(v) << c.variant;
        EXPECT_EQ(v.error(), c.message);
    }
}

// The session's threads leave the CPUs once a run has ended: the next step of a question (the
// database's reads) and everything else get them. Their CPU clocks, read after a run, stand still.
TEST(Embedding, TheSessionsThreadsRestWhenARunHasEnded) {
    // Counts the CPUs this process may use, which can be fewer than the machine has.
    cpu_set_t cpus;
    if (::sched_getaffinity(0, sizeof cpus, &cpus) == 0 && CPU_COUNT(&cpus) < 2)
        GTEST_SKIP() << "one CPU: the session starts no worker thread";
    std::mutex mutex;
    std::vector<clockid_t> clocks;
    // Wraps the start of each worker thread to note its CPU clock. The clock has to be fetched
    // here, while the handle is at hand, because the thread object then goes to the session. The
    // lock covers starts that come from more than one thread.
    ThreadStarter starter = [&](std::function<void()> work) {
        std::thread thread(std::move(work));
        clockid_t clock{};
        if (::pthread_getcpuclockid(thread.native_handle(), &clock) == 0) {
            std::lock_guard lock(mutex);
            clocks.push_back(clock);
        }
        return thread;
    };
    auto model = load_embedding_model(model_dir("good"), starter);
    ASSERT_TRUE(model) << model.error();
    ASSERT_FALSE(clocks.empty()) << "the session started no worker thread";
    auto cpu_ns = [&] {
        std::int64_t total = 0;
        for (clockid_t clock : clocks) {
            timespec t{};
            // A clock that cannot be read, such as that of a thread that has ended, adds nothing
            // to the total.
            if (::clock_gettime(clock, &t) == 0) total += std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
        }
        return total;
    };
    for (int run = 0; run < 3; ++run) {
        auto v = embed_texts(**model, {"the quarterly budget review", "hello world"});
        ASSERT_TRUE(v) << v.error();
        // Read right after the run, so a short wind-down of the threads counts as well. The limit
        // of 20 ms in a pause of 200 ms holds for all threads together; a single thread spinning
        // through the pause would use about 200 ms.
        const auto before = cpu_ns();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const auto used_ms = static_cast<double>(cpu_ns() - before) / 1e6;
        EXPECT_LT(used_ms, 20.0) << "run " << run << ": the session's " << clocks.size()
                                 << " threads used CPU after the run had ended";
    }
}

// A caller that needs the model while the background loader has it (taken, before the loader
// runs the load, or under way) waits for that load and gets its model: one load, by the loader,
// whichever caller comes first.
TEST(Embedding, ACallerDuringTheBackgroundLoadWaitsForItInsteadOfLoadingAgain) {
    cpu_set_t cpus;
    if (::sched_getaffinity(0, sizeof cpus, &cpus) == 0 && CPU_COUNT(&cpus) < 2)
        GTEST_SKIP() << "one CPU: the session starts no worker thread through the loader's starter";
    for (bool under_way : {false, true}) {
        SCOPED_TRACE(under_way ? "the load under way" : "the load taken, not yet run");
        EmbeddingState state(model_dir("good"));
        int loads = 0;
        // The callback counts finished loads. The count is a plain int, so it is read only after
        // the loader has been joined.
        state.set_on_loaded([&] { ++loads; });
        ASSERT_TRUE(state.take_load());
        EXPECT_FALSE(state.take_load()) << "taken once";

        // The session starts its worker threads through the loader's starter, which tells the
        // loader's load from any other; under way, the first start holds the load until the
        // caller has come.
        std::promise<void> in_load, go_on;
        auto go = go_on.get_future().share();
        std::atomic<int> starts{0};
        ThreadStarter starter = [&](std::function<void()> work) {
            // Only the first start signals and waits. A promise may be fulfilled once, so a second
            // set_value from a later worker would throw.
            if (starts++ == 0 && under_way) {
                in_load.set_value();
                go.wait();
            }
            return std::thread(std::move(work));
        };
        // Starts as a failure, so a load that never ran cannot pass for a success further down.
        EmbeddingState::Outcome background = fail("not run");
        std::thread loader;
        auto run_load = [&] { loader = std::thread([&] { background = state.run_taken_load(starter); }); };
        // Waits until the loader is inside the load, so that the caller below surely arrives in
        // the middle of it. In the other round the slot is taken but no loader runs yet.
        if (under_way) {
            run_load();
            in_load.get_future().wait();
        }

        EmbeddingState::Outcome caller = fail("not run");
        // The caller's init has to block first; the second function then lets it go on, by
        // releasing the held load or by starting the loader.
        bool waited = testing::blocks_until_released([&] { caller = state.init(); },
                                                     [&] { under_way ? go_on.set_value() : run_load(); });
        // A caller that did not block was not released either, so the step is made up for here.
        // Without it, join would wait forever for the held load, or would throw because no loader
        // thread was started.
        if (!waited) under_way ? go_on.set_value() : run_load();
        loader.join();
        EXPECT_TRUE(waited) << "the caller did not wait for the loader";
        ASSERT_TRUE(background) << background.error();
        ASSERT_TRUE(caller) << caller.error();
        // Comparing the pointers shows that both hold the same model; a second load would give an
        // equal model at another address.
        EXPECT_EQ(caller->get(), background->get()) << "the caller loaded a model of its own";
        EXPECT_GT(starts.load(), 0) << "the model was not loaded by the loader";
        EXPECT_EQ(loads, 1);
    }
}

// A background load that gives up (the program quits first) leaves the slot to the next caller
// instead of keeping it taken, with every later caller waiting for a load nobody runs.
TEST(Embedding, ABackgroundLoadGivenBackLeavesTheLoadToTheCaller) {
    EmbeddingState state(model_dir("good"));
    ASSERT_TRUE(state.take_load());
    EXPECT_FALSE(state.loaded());
    state.give_back_load();
    ASSERT_TRUE(state.take_load()) << "the slot stayed taken";
    // The slot was taken again only to prove that it was free. It must go back before init, which
    // would otherwise wait for a load that nobody runs.
    state.give_back_load();
    auto model = state.init();
    ASSERT_TRUE(model) << model.error();
    EXPECT_TRUE(state.loaded());
}

TEST(Embedding, AFailedLoadIsKeptUntilRestart) {
    quorlen::testing::TempHome home;
    auto dir = home.root() / "later";
    std::filesystem::create_directories(dir);
    EXPECT_FALSE(embedding_model_present(dir));
    EmbeddingState state(dir);
    auto first = state.init();
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error(), "load ONNX model from " + (dir / "model.onnx").string());
    // The files arrive one at a time to show that presence needs both. That check looks at the
    // disk on each call, while init keeps its first outcome even when the directory has become
    // complete.
    std::filesystem::copy_file(model_dir("good") / "model.onnx", dir / "model.onnx");
    EXPECT_FALSE(embedding_model_present(dir)) << "the tokenizer is still missing";
    std::filesystem::copy_file(model_dir("good") / "tokenizer.json", dir / "tokenizer.json");
    EXPECT_TRUE(embedding_model_present(dir));
    auto second = state.init();
    ASSERT_FALSE(second) << "the first outcome stays";
    EXPECT_EQ(second.error(), first.error());

    auto broken = home.root() / "broken";
    std::filesystem::create_directories(broken);
    std::filesystem::copy_file(model_dir("good") / "model.onnx", broken / "model.onnx");
    // The JSON is valid and its pre_tokenizer is supported, so the model type is the only cause
    // left. The tokenizer's own message comes back behind the prefix that names the failed step.
    std::ofstream(broken / "tokenizer.json") << "{\"model\": {\"type\": \"Unigram\"}, \"pre_tokenizer\": {\"type\": \"BertPreTokenizer\"}}";
    EmbeddingState bad(broken);
    auto loaded = bad.init();
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error(), "load tokenizer: unsupported model type Unigram");
}

}  // namespace
}  // namespace quorlen::memory
