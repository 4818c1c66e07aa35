// The pure text pieces of local runs: chat templates, JSON extraction, output clean-up, rich
// text to Markdown and character cuts.
#include <gtest/gtest.h>

#include "core/json.h"
#include "core/utf8.h"
#include "llm/chat_template.h"
#include "llm/context_fit.h"
#include "llm/engine_stderr.h"
#include "llm/output_cleanup.h"
#include "llm/rich_text.h"
#include "llm/text_cut.h"

using namespace quorlen::llm;
using quorlen::Json;

namespace {

// Fills in just the system text and the messages; the remaining fields of the request keep their
// defaults. A std::nullopt system means none was given, which the template tests tell apart from a
// blank one.
CompletionRequest request(std::optional<std::string> system, std::vector<Message> messages) {
    CompletionRequest r;
    r.system = std::move(system);
    r.messages = std::move(messages);
    return r;
}

// The literal passed in must be valid JSON, because the parse result is dereferenced straight
// away. A failed conversion is reported through EXPECT_TRUE, which does not stop the test, so the
// caller still gets whatever text had been written to out.
std::string markdown(const std::string& json) {
    std::string out;
    auto status = rich_text_to_markdown(*quorlen::parse_json(json), out, 0);
    EXPECT_TRUE(status) << status.error();
    return out;
}

}  // namespace

// Phi3 is the fallback: an empty name and "llama-2" both land there, so a Llama name needs its 3
// to get the Llama3 format. The 3 may follow directly or after a hyphen, and the name may sit
// inside a path.
TEST(ChatTemplate, FamilyFromTheName) {
    EXPECT_EQ(model_family("Gemma-2-9B"), ChatFamily::Gemma);
    EXPECT_EQ(model_family("Meta-Llama-3.1-8B"), ChatFamily::Llama3);
    EXPECT_EQ(model_family("/models/MyLLAMA3.gguf"), ChatFamily::Llama3) << "case is ignored";
    EXPECT_EQ(model_family("llama-2"), ChatFamily::Phi3);
    EXPECT_EQ(model_family(""), ChatFamily::Phi3);
}

TEST(ChatTemplate, TheThreeFormats) {
    // Phi3 gets no system turn here: the system text opens the user turn and a blank line parts it
    // from the question. The prompt ends on an open assistant turn, which the model then
    // continues.
    EXPECT_EQ(apply_chat_template(request("S", {{Role::User, "Q"}}), ChatFamily::Phi3),
              "<|user|>\nS\n\nQ<|end|>\n<|assistant|>\n");
    // With neither system text nor messages, a user turn is still written, holding the default
    // system text alone.
    EXPECT_EQ(apply_chat_template(request(std::nullopt, {}), ChatFamily::Phi3),
              "<|user|>\nYou are a helpful assistant.<|end|>\n<|assistant|>\n");
    EXPECT_EQ(apply_chat_template(request("   ", {{Role::User, "Q"}}), ChatFamily::Phi3),
              "<|user|>\nYou are a helpful assistant.\n\nQ<|end|>\n<|assistant|>\n")
        << "a blank system text is replaced";
    // Gemma calls the assistant "model". The system text joins the first user turn even when an
    // assistant turn comes before it, and its leading blanks are kept: blank text is detected, but
    // other text is not trimmed.
    EXPECT_EQ(apply_chat_template(request("  S", {{Role::Assistant, "A"}, {Role::User, "Q"}}), ChatFamily::Gemma),
              "<start_of_turn>model\nA<end_of_turn>\n<start_of_turn>user\n  S\n\nQ<end_of_turn>\n<start_of_turn>model\n");
    // Llama3 gives the system text a header of its own. A message in the list with the System role
    // comes out as a user turn, so just one system header appears.
    EXPECT_EQ(apply_chat_template(request("S", {{Role::System, "M"}}), ChatFamily::Llama3),
              "<|begin_of_text|><|start_header_id|>system<|end_header_id|>\n\nS<|eot_id|>"
              "<|start_header_id|>user<|end_header_id|>\n\nM<|eot_id|><|start_header_id|>assistant<|end_header_id|>\n\n");
    // Unlike apply_chat_template, this function drops a blank system text instead of putting the
    // default in its place.
    EXPECT_EQ(format_gemma_prompt("  ", "U"), "<start_of_turn>user\nU<end_of_turn>\n<start_of_turn>model\n");
    EXPECT_EQ(format_gemma_prompt("S", "U"), "<start_of_turn>user\nS\n\nU<end_of_turn>\n<start_of_turn>model\n");
}

// Pins how a reply is scanned for its JSON object: a group runs from an opening brace to the one
// that balances it, is returned as written if it parses, and otherwise the scan moves on to a
// later brace.
TEST(ChatTemplate, JsonExtraction) {
    struct Case {
        std::string reply;
        std::optional<std::string> expected;
    };
    // Two cases differ by one brace. In "{bad {"inner": true} bad}" the outer group closes, fails
    // to parse, and the inner object is then found. In "{ unclosed {"a":1}" two braces open and
    // one closes, so the outer group never ends and there is no result. Of two complete objects
    // the first wins, unless an assistant marker stands between them: then the text before the
    // marker is ignored.
    const std::vector<Case> cases = {
        {"Sure: {\"a\": {\"b\": 1}} hope that helps", "{\"a\": {\"b\": 1}}"},
        {"no braces at all", std::nullopt},
        // A brace group that is not JSON is skipped; the scan starts again at the next brace.
        {"{not json} then {\"a\":1}", "{\"a\":1}"},
        // Braces inside strings (escaped quotes too) do not count.
        {"{\"a\": \"}\"}", "{\"a\": \"}\"}"},
        {"x {\"q\": \"say \\\"{hi}\\\" }\", \"n\": [1, {\"m\": 2}]} y", "{\"q\": \"say \\\"{hi}\\\" }\", \"n\": [1, {\"m\": 2}]}"},
        // A brace never closed is a cut-off answer: its inner objects are parts, not the answer
        // (the profile's salvage takes the whole); an object inside a failing group is found.
        {"{ unclosed {\"a\":1}", std::nullopt},
        {"{bad {\"inner\": true} bad}", "{\"inner\": true}"},
        // A brace inside a string of a failing group is no candidate of its own.
        {"{bad \"x{\" bad} {\"a\":1}", "{\"a\":1}"},
        {"} stray close first {\"k\":[]}", "{\"k\":[]}"},
        {"{\"a\":1} {\"b\":2}", "{\"a\":1}"},
        {"{}", "{}"},
        {"{ {", std::nullopt},
        {"<|assistant|>\n{\"x\":2}", "{\"x\":2}"},
        {"<|assistant|>\n{\"x\":2}<|end|>", std::nullopt},
        {"{\"old\":1}<|assistant|>{\"new\":2}", "{\"new\":2}"},
    };
    // Comparing optionals checks both whether an object was found and its exact text, spacing
    // included.
    for (const auto& c : cases) EXPECT_EQ(extract_json_from_reply(c.reply), c.expected) << c.reply;
}

TEST(OutputCleanup, Table) {
    struct Case {
        std::string raw;
        std::string expected;
        const char* why;
    };
    // The cleaner first picks where the answer starts and ends, so text before the last start
    // marker and after the first end marker is lost: "first" goes in the fourth row, " x " in the
    // fifth. Among status lines a ">" counts when it is the first thing on its line after blanks,
    // which is why "a > b" stays and "   > quoted" goes.
    const std::vector<Case> cases = {
        {"", "", "empty stays empty"},
        {"<|assistant|>\n\x1b[32mword\x1b[0m<|end|>more", "word", "colours and the end marker go"},
        {"word<|end|> more text", "word", "no assistant marker: the whole text is cleaned"},
        {"<|assistant|>first<start_of_turn>model\nsecond", "second", "the marker ending furthest wins"},
        {"answer<eos> x <|end|>", "answer", "the earliest end marker cuts"},
        {"[ Prompt: 12 t/s ]\nkeep\n 3.1 t/s | gen\n>\na > b\n   > quoted", "keep\na > b", "status lines go"},
        {"one\r\ntwo\r\n", "one\ntwo", "carriage returns before line feeds go"},
        {"<bos><start_of_turn>hi</end_of_turn>", "hi", "stray turn tokens are removed"},
        {"\x1bXkeep \x1b[31", "Xkeep", "a lone ESC goes alone; an unfinished sequence runs to the end"},
    };
    for (const auto& c : cases) EXPECT_EQ(clean_local_output(c.raw), c.expected) << c.why;
}

TEST(OutputCleanup, StreamedPiecesAddUpToTheCleanedWholeWithoutMarkers) {
    // Outputs as the engines print them, each streamed in two and in three reads cut at every
    // place (a marker or a colour code cut in two among them).
    const std::vector<std::string> outputs = {
        " The budget review moves to Monday.<|end|> [end of text]\n\n\n",
        "We ship\n\nin May.<end_of_turn>\n",
        "Yes.<|eot_id|>",
        "<bos>a < b and \x1b[1mbold\x1b[0m\n",
        "no end marker, white space at the end  \n",
        "ends on what could have begun a marker <|en",
    };
    // The list holds a bare ESC as well, so a colour code leaking into a piece fails the test even
    // when just its first byte gets out.
    const std::vector<std::string> markers = {"<|end|>", "[end of text]", "<end_of_turn>", "<|eot_id|>", "<bos>", "\x1b"};
    for (const auto& raw : outputs) {
        // The one-shot cleaner is the reference: streaming may hold text back for a while, but in
        // the end it must give exactly this.
        const std::string whole = clean_local_output(raw);
        for (std::size_t i = 0; i <= raw.size(); ++i) {
            // j starts at i, so the first round has an empty middle read and is a plain cut in two
            // at i. After that j moves by 3, so the second cut is sampled while the first one
            // visits each position.
            for (std::size_t j = i; j <= raw.size(); j += 3) {
                // A cleaner remembers held-back text and whether the end marker has passed, so
                // each pair of cuts needs a fresh one.
                StreamCleaner cleaner;
                // The order of these calls matters, and a braced list guarantees it: its elements
                // are evaluated from left to right. The same calls as plain function arguments
                // could run in any order. finish comes last because it settles what feed was still
                // holding, such as the "<|en" that never became a marker.
                std::vector<std::string> pieces = {cleaner.feed(raw.substr(0, i)), cleaner.feed(raw.substr(i, j - i)),
                                                   cleaner.feed(raw.substr(j)), cleaner.finish()};
                std::string joined;
                for (const auto& p : pieces) {
                    // Each piece is checked by itself, since a piece once shown cannot be taken
                    // back. A marker split over two pieces would slip past here but fail the
                    // comparison of the joined text below. ASSERT leaves the test at the first
                    // failure, so one fault does not print for thousands of cuts.
                    for (const auto& m : markers) ASSERT_EQ(p.find(m), std::string::npos) << raw << " cut at " << i << "," << j;
                    joined += p;
                }
                ASSERT_EQ(joined, whole) << raw << " cut at " << i << "," << j;
            }
        }
    }
    // White space at the end of an answer is trimmed, and a stream cannot know yet whether more
    // words follow. So "We ship " gives "We ship", and the blank comes out with the next piece as
    // " in May.".
    StreamCleaner cleaner;
    EXPECT_EQ(cleaner.feed("We ship "), "We ship") << "a blank waits for what follows it";
    EXPECT_EQ(cleaner.feed("in May.<|end|> [end of text]"), " in May.");
    EXPECT_EQ(cleaner.feed("more after the end"), "") << "nothing after the end marker is shown";
    EXPECT_EQ(cleaner.finish(), "");
}

TEST(EngineStderr, TheEnginesOwnWordsAndItsContextStop) {
    // Lines as llama-completion writes them (its log's time and level, then the function).
    EngineStderr refused;
    const std::string log =
        "0.00.017.589 I llama_completion: llama backend init\n"
        "0.00.151.542 W load: control-looking token:      2 '</s>' was not control-type\n"
        "0.00.168.844 E llama_completion: prompt is too long (260 tokens, max 252)\n";
    // Reads of 7 bytes break lines, times and words at arbitrary places, so the reader has to join
    // them into lines before judging any. substr shortens the last read to what is left.
    for (std::size_t i = 0; i < log.size(); i += 7) refused.feed(std::string_view(log).substr(i, 7));
    refused.finish();
    // The E line is taken as the error, without its time, level and function name. The W line
    // before it is not.
    EXPECT_EQ(refused.error(), "prompt is too long (260 tokens, max 252)");
    EXPECT_FALSE(refused.context_full());

    EngineStderr full;
    // The warning's time and level stand alone here, and its message follows two line feeds later
    // on a line without them. The stop must therefore be recognised by its words, not by the log
    // prefix.
    full.feed("0.00.207.050 W \n\nllama_completion: context full and context shift is disabled => stopping\n"
              "0.00.207.088 I common_perf_print:    sampling time =       1.38 ms\n");
    full.finish();
    EXPECT_TRUE(full.context_full());
    EXPECT_EQ(full.error(), std::nullopt) << "a context stop is no error line";
    // A sampling time line alone does not count as the closing statistics.
    EXPECT_FALSE(full.closing_statistics()) << "the log's tail, with the statistics, never came";

    // The closing statistics, as the engine here printed them after a context stop: the answer
    // before them came whole, and they give the engine's count of the prompt.
    full.feed("0.00.159.127 I common_perf_print: prompt eval time =       2.24 ms /   251 tokens (    0.01 ms per "
              "token, 111903.70 tokens per second)\n"
              "0.00.159.128 I common_perf_print:        eval time =       2.64 ms /     4 runs   (    0.66 ms per token,  "
              "1518.03 tokens per second)\n"
              "0.00.159.129 I common_perf_print:       total time =       6.74 ms /   255 tokens\n"
              "0.00.159.129 I common_perf_print: unaccounted time =       0.71 ms /  10.6 %      (total - sampling - prompt "
              "eval - eval) / (total)\n");
    EXPECT_TRUE(full.closing_statistics());
    // The count comes from the prompt eval line: 251 tokens. The 4 runs of the answer and the
    // total of 255 (251 + 4) must not be mistaken for it.
    EXPECT_EQ(full.prompt_tokens(), 251u);
    EXPECT_FALSE(refused.closing_statistics());
    // The 260 tokens named in the refusal do not count as statistics, so no prompt size is
    // reported.
    EXPECT_EQ(refused.prompt_tokens(), std::nullopt);

    EngineStderr crashed;
    // No line feed ends this text, so the line is complete only once finish is called. The source
    // path and line number before the assertion are left out of the error.
    crashed.feed("/home/runner/llama.cpp/src/llama-context.cpp:1722: GGML_ASSERT(n_tokens_all <= cparams.n_batch) failed");
    crashed.finish();
    EXPECT_EQ(crashed.error(), "GGML_ASSERT(n_tokens_all <= cparams.n_batch) failed") << "a last line without its line feed";
}

TEST(RichText, NodeTable) {
    struct Case {
        std::string json;
        std::string expected;
        const char* why;
    };
    // The raw strings need the delimiter j because the text "x()" contains a closing bracket
    // followed by a quote, which would end a plain raw string. The line feeds in the list rows add
    // up: a paragraph ends in two and each list adds one, so "b" is followed by three. Marks wrap
    // from first to last, hence a link after italic gives [*x*](u). A heading level that is no
    // whole number, or is below 1, gives one "#", and 9 is capped at 6.
    const std::vector<Case> cases = {
        {R"j({"type":"doc","content":[{"type":"heading","attrs":{"level":2},"content":[{"type":"text","text":"Plan"}]},
            {"type":"paragraph","content":[{"type":"text","text":"Ship","marks":[{"type":"bold"}]},{"type":"text","text":" it"}]}]})j",
         "## Plan\n\n**Ship** it\n\n", "heading and paragraph"},
        {R"j({"type":"bulletList","content":[{"type":"listItem","content":[{"type":"paragraph","content":[{"type":"text","text":"a"}]}]},
            {"type":"listItem","content":[{"type":"paragraph","content":[{"type":"text","text":"b"}]}]}]})j",
         "- a\n\n- b\n\n\n", "bullet list"},
        {R"j({"type":"orderedList","content":[{"type":"listItem","content":[{"type":"paragraph","content":[{"type":"text","text":"a"}]}]}]})j",
         "- a\n\n\n", "ordered list is not numbered"},
        {R"j({"type":"bulletList","content":[{"type":"listItem","content":[{"type":"bulletList","content":[{"type":"listItem","content":[{"type":"text","text":"n"}]}]}]}]})j",
         "-   - n\n\n", "a nested list is indented by two spaces per level beyond the first"},
        {R"j({"type":"text","text":"x","marks":[{"type":"bold"},{"type":"italic"}]})j", "***x***", "first mark innermost"},
        {R"j({"type":"text","text":"x","marks":[{"type":"italic"},{"type":"link","attrs":{"href":"u"}}]})j", "[*x*](u)", "link label"},
        {R"j({"type":"text","text":"x","marks":[{"type":"link"}, {"type":"strike"}, 5, {"type":3}]})j", "[x]()",
         "link without href; unknown marks ignored"},
        {R"j({"type":"text","text":"","marks":[{"type":"bold"}]})j", "****", "empty bold"},
        {R"j({"type":"heading","attrs":{"level":9},"content":[{"type":"text","text":"h"}]})j", "###### h\n\n", "level capped"},
        {R"j({"type":"heading","attrs":{"level":0}})j", "# \n\n", "level 0"},
        {R"j({"type":"heading","attrs":{"level":"3"}})j", "# \n\n", "level as a string"},
        {R"j({"type":"heading","attrs":{"level":2.5}})j", "# \n\n", "fractional level"},
        {R"j({"type":"mention","attrs":{"label":"Ann","id":"u1"}})j", "@Ann", "label first"},
        {R"j({"type":"mention","attrs":{"label":7,"id":"u1"}})j", "@u1", "numeric label falls back to the id"},
        {R"j({"type":"unfurl","attrs":{"url":"https://x"}})j", "[link](https://x)", "link card without title"},
        {R"j({"type":"quorlenUnfurl","attrs":{"url":"u","title":"T","snapshot":{"title":"S"}}})j", "[S](u)", "snapshot title first"},
        {R"j({"type":"codeBlock","attrs":{"language":"js"},"content":[{"type":"text","text":"x()"}]})j", "```js\nx()\n```\n\n",
         "code block gains a line feed"},
        {R"j({"type":"codeBlock"})j", "```\n```\n\n", "empty code block"},
        {R"j({"type":"table","content":[{"type":"text","text":"cell"}]})j", "cell", "unknown types pass text through"},
        {R"j({"type":"image"})j", "", "unknown type without content"},
        {R"j("just a string")j", "", "not an object"},
        {R"j({"content":"nope","type":"paragraph"})j", "\n\n", "content that is not an array"},
        {R"j({"type":"blockquote","content":[{"type":"text","text":"# *[x]*"}]})j", "> # *[x]*", "nothing escaped"},
        {R"j({"type":"paragraph","content":[{"type":"text","text":"a"},{"type":"hardBreak"},{"type":"text","text":"b"}]})j",
         "a  \nb\n\n", "hard break"},
    };
    for (const auto& c : cases) EXPECT_EQ(markdown(c.json), c.expected) << c.why;
}

TEST(TextCut, CharactersNotBytes) {
    // "é" takes two bytes in UTF-8, so "aé" is 3 bytes long and a limit of 2 falls in the middle
    // of "é". The cut moves back to 1, never forward past the limit.
    EXPECT_EQ(cut_at_char_boundary("aé", 2), "a") << "a cut inside a character goes back to its start";
    EXPECT_EQ(cut_at_char_boundary("abc", 80), "abc");
}

TEST(ContextFit, RefusalsForSizeAndTheirCounts) {
    using quorlen::llm::read_context_refusal;
    // The counts are optional apart from the refusal itself: a message can clearly refuse for size
    // and name no numbers.
    struct Case {
        const char* text;
        bool refusal;
        std::optional<std::uint32_t> prompt, context;
    } cases[] = {
        {"Provider returned 400 Bad Request: request (5210 tokens) exceeds the available context size (4096 tokens), try "
         "increasing it",
         true, 5210, 4096},
        {"Provider returned 400 Bad Request: This model's maximum context length is 8192 tokens. However, your messages "
         "resulted in 9100 tokens. Please reduce the length of the messages.",
         true, 9100, 8192},
        {"Provider returned 400 Bad Request: context_length_exceeded", true, std::nullopt, std::nullopt},
        {"Local model error: llama-completion failed with exit status 1: prompt is too long (4100 tokens, max 4092)", true,
         4100, 4092},
        {"Provider returned 400 Bad Request: bad request", false, std::nullopt, std::nullopt},
        {"Provider returned 503 Service Unavailable: Loading model", false, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        auto r = read_context_refusal(c.text);
        ASSERT_EQ(r.has_value(), c.refusal) << c.text;
        // The ASSERT above has already matched this against the expected value, so skipping here
        // cannot hide a missed refusal; it just keeps the empty result from being dereferenced.
        if (!r) continue;
        EXPECT_EQ(r->promptTokens, c.prompt) << c.text;
        EXPECT_EQ(r->contextTokens, c.context) << c.text;
    }
}

TEST(ContextFit, LinesKeepTheirEndsWithinTheBudget) {
    using quorlen::llm::keep_ends_within;
    // Counts one token per byte, so budgets in this test can be checked directly against the size
    // of the result.
    auto bytes = [](std::string_view t) { return static_cast<std::uint32_t>(t.size()); };
    std::vector<std::string> lines;
    // The lines are 16 or 17 bytes long, 349 in all with the line feeds between them, so a budget
    // of 120 forces a cut.
    for (int i = 0; i < 20; ++i) lines.push_back("line " + std::to_string(i) + std::string(10, '.'));
    // The budget is met exactly: two letters and the line feed that joins them make 3, so the
    // joins are counted and the limit is inclusive.
    EXPECT_EQ(keep_ends_within({"a", "b"}, 3, bytes), "a\nb") << "what fits is sent whole";

    auto cut = keep_ends_within(lines, 120, bytes);
    EXPECT_LE(cut.size(), 120u);
    EXPECT_TRUE(cut.starts_with("line 0.")) << cut;
    EXPECT_TRUE(cut.ends_with("line 19..........")) << cut;
    EXPECT_NE(cut.find("\n[... middle omitted ...]\n"), std::string::npos);

    // One line longer than the whole budget: its start, cut between characters.
    auto single = keep_ends_within({std::string(60, 'x') + "\xC3\xA9" + std::string(60, 'y')}, 88, bytes);
    EXPECT_LE(single.size(), 88u);
    EXPECT_TRUE(single.starts_with("xxxx"));
    // The two bytes of "é" sit at offsets 60 and 61, so a cut at 61 counted in plain bytes would
    // leave invalid UTF-8.
    EXPECT_TRUE(quorlen::is_valid_utf8(single)) << "never half a character";
}

TEST(ContextFit, ARequestLosesItsOldestTurnsThenTheMiddleOfItsQuestion) {
    // Measures the whole prompt after templating, so the turn markers and the system text count
    // against the budget too.
    auto tokens = [](const CompletionRequest& r) {
        return local_prompt_tokens(apply_chat_template(r, ChatFamily::Phi3));
    };
    std::vector<Message> turns;
    // Even turns are the user's and odd ones the assistant's, so the roles still alternate when
    // the question is added after turn 5.
    for (int i = 0; i < 6; ++i)
        turns.push_back(Message{i % 2 ? Role::Assistant : Role::User, "turn " + std::to_string(i) + " " + std::string(300, 'x')});
    std::string notes = "Notes:\nfirst line of the notes\n";
    // These 200 lines come to more than 7000 characters, which makes the question by far the
    // largest message and too big for the 600 tokens tried below.
    for (int i = 0; i < 200; ++i) notes += "a line of the notes in the middle " + std::to_string(i) + "\n";
    turns.push_back(Message{Role::User, notes + "\nQuestion: when do we ship?"});
    const auto whole = request("Be brief.", turns);

    auto r = whole;
    // The budget equals the need exactly. The return value tells whether the request was changed,
    // so false must go with an untouched request, which the next line checks.
    EXPECT_FALSE(fit_request_within(r, tokens(whole), tokens)) << "what fits is sent as it is";
    EXPECT_EQ(r, whole);

    // Room for the question and the two latest earlier turns: the oldest go, in order.
    r = whole;
    // The budget is the measured cost of the very request expected back, so dropping turns 0 to 3
    // is just enough, and dropping turn 4 as well would be one too many.
    EXPECT_TRUE(fit_request_within(r, tokens(request("Be brief.", {turns[4], turns[5], turns.back()})), tokens));
    // ASSERT, because the lines below index into the messages.
    ASSERT_EQ(r.messages.size(), 3u);
    EXPECT_TRUE(r.messages[0].content.starts_with("turn 4")) << r.messages[0].content;
    EXPECT_EQ(r.messages.back(), turns.back()) << "the question is whole while the turns can make room";

    // Less room than the question takes: the turns all go and the question keeps its ends.
    r = whole;
    EXPECT_TRUE(fit_request_within(r, 600, tokens));
    // Earlier turns are given up before the question is touched: a question that had to be cut is
    // therefore the sole message left.
    ASSERT_EQ(r.messages.size(), 1u);
    EXPECT_LE(tokens(r), 600u);
    EXPECT_TRUE(r.messages[0].content.starts_with("Notes:\nfirst line")) << r.messages[0].content;
    EXPECT_TRUE(r.messages[0].content.ends_with("Question: when do we ship?")) << r.messages[0].content;
    EXPECT_NE(r.messages[0].content.find(kOmittedMarker), std::string::npos);

    // The budget of a run leaves the answer its room in the engine's context.
    EXPECT_EQ(local_prompt_budget(400), kLocalContextTokens - 400 - 64);
    // An answer too large for the context gives a budget of 0. Taking it away in unsigned
    // arithmetic would otherwise wrap round to a huge budget.
    EXPECT_EQ(local_prompt_budget(5000), 0u);
    // Digits are a costly case: 300 of them must count as more than 75 tokens, so that the
    // estimate does not fall short and let an oversized prompt through.
    EXPECT_GT(local_prompt_tokens(std::string(300, '7')), 300u / 4) << "counted more cautiously than four to a token";
}
