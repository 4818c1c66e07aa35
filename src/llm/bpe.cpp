/*
 * Counts the tokens a text would take under a byte-pair vocabulary, without producing the token
 * ids. Building parses a JSON ranks file into a byte arena, a map from token bytes to rank, a list
 * of special tokens and a compiled split pattern. Counting first repairs invalid UTF-8, then cuts
 * the text at special tokens, splits the stretches between them with the pattern, and merges each
 * piece by rank. Two vocabularies embedded in the program are built on first use and kept until it
 * exits.
 */
#include "llm/bpe.h"

#include <oniguruma.h>

#include <limits>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/base64.h"
#include "core/json.h"
#include "core/utf8.h"
#include "net/utf8.h"

namespace quorlen::llm {

namespace vocab {
extern const char o200k_base[];
extern const std::size_t o200k_base_size;
extern const char cl100k_base[];
extern const std::size_t cl100k_base_size;
}  // namespace vocab

namespace {

// JavaScript's \s, which the published patterns were written for (Oniguruma's own \s follows
// the Unicode White_Space property, which differs in U+0085 and U+FEFF).
constexpr std::string_view kJsSpace =
    "\\t\\n\\x{0B}\\f\\r \\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}\\x{FEFF}";

// Rewrites a split pattern so that \s means the JavaScript set. Outside a character class the set
// needs its own brackets, while inside one it is spliced in bare: \s+ becomes [set]+, and [^\s\d]
// becomes [^set\d].
std::string with_js_whitespace(std::string_view pattern) {
    std::string out;
    bool in_class = false;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        char c = pattern[i];
        if (c == '\\' && i + 1 < pattern.size()) {
            char next = pattern[i + 1];
            // Escapes are handled as a pair, so an escaped bracket such as \[ is copied whole and
            // never reaches the in_class tracking below.
            if (next == 's') out += in_class ? std::string(kJsSpace) : "[" + std::string(kJsSpace) + "]";
            else if (next == 'S' && !in_class) out += "[^" + std::string(kJsSpace) + "]";
            else out.append(pattern.substr(i, 2));
            ++i;
            continue;
        }
        if (c == '[' && !in_class) in_class = true;
        else if (c == ']' && in_class) in_class = false;
        out.push_back(c);
    }
    return out;
}

// Oniguruma has to be initialised before a pattern is compiled. The once_flag makes concurrent
// first builds wait until that is done.
void init_oniguruma() {
    static std::once_flag once;
    std::call_once(once, [] {
        OnigEncoding encodings[] = {ONIG_ENCODING_UTF8};
        onig_initialize(encodings, 1);
    });
}

}  // namespace

struct BpeVocabulary::Impl {
    std::string arena;  // every token's bytes, back to back
    // The keys are views into arena, so arena must not grow or move once this map is filled. Impl
    // stays at one heap address behind its unique_ptr, which keeps the views valid when ownership
    // passes on.
    std::unordered_map<std::string_view, std::uint32_t> ranks;
    std::vector<std::string> specials;
    regex_t* regex = nullptr;

    ~Impl() {
        if (regex) onig_free(regex);
    }

    // An unknown byte string gets the largest uint32, which loses every "lowest rank" comparison
    // and so doubles as "no such token".
    std::uint32_t rank_of(std::string_view bytes) const {
        auto it = ranks.find(bytes);
        return it == ranks.end() ? std::numeric_limits<std::uint32_t>::max() : it->second;
    }

    // The merge of the published encoders: repeatedly join the adjacent pair of lowest rank
    // (the leftmost of equals) until no pair is in the vocabulary; the count of parts is left.
    std::uint32_t merge_count(std::string_view piece) const {
        constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();
        struct Part {
            std::size_t start;
            std::uint32_t rank;
        };
        std::vector<Part> parts;
        parts.reserve(piece.size() + 1);
        // One part per byte plus an end marker at piece.size(), so part i covers the bytes from
        // its start to the next part's start. With "ab" at rank 5 and "bc" at rank 3, "abc" starts
        // as 0,1,2,3; "bc" is joined first, leaving 0,1,3. If "abc" is not a token, merging stops
        // there and the result is 3 - 1 = 2.
        for (std::size_t i = 0; i <= piece.size(); ++i) parts.push_back({i, kNone});
        auto pair_rank = [&](std::size_t i) -> std::uint32_t {
            // Joining parts i and i+1 needs the start of part i+2 as the end of the pair, so the
            // last real part and the marker have no pair.
            if (i + 2 >= parts.size()) return kNone;
            return rank_of(piece.substr(parts[i].start, parts[i + 2].start - parts[i].start));
        };
        for (std::size_t i = 0; i + 2 < parts.size(); ++i) parts[i].rank = pair_rank(i);
        while (parts.size() > 1) {
            std::uint32_t best = kNone;
            std::size_t at = 0;
            for (std::size_t i = 0; i + 1 < parts.size(); ++i)
                if (parts[i].rank < best) {
                    best = parts[i].rank;
                    at = i;
                }
            if (best == kNone) break;
            // Dropping the right-hand start joins the two parts. The erase must come before the
            // rank updates, because pair_rank reads the new neighbours; only the joined part and
            // the one before it have a changed pair.
            parts.erase(parts.begin() + static_cast<std::ptrdiff_t>(at) + 1);
            parts[at].rank = pair_rank(at);
            if (at > 0) parts[at - 1].rank = pair_rank(at - 1);
        }
        return static_cast<std::uint32_t>(parts.size() - 1);
    }

    // Counts text that holds no special tokens. The region is allocated once and reused for each
    // search, then freed after the loop, so an early return added here would have to free it too.
    std::uint32_t count_ordinary(std::string_view text) const {
        std::uint32_t total = 0;
        auto* start = reinterpret_cast<const OnigUChar*>(text.data());
        auto* end = start + text.size();
        OnigRegion* region = onig_region_new();
        const OnigUChar* at = start;
        while (at < end) {
            // The search begins at `at` but is given the whole text from `start`, so look-behind
            // can see earlier characters, and the offsets in region are relative to `start`, not
            // to `at`.
            int r = onig_search(regex, start, end, at, end, region, ONIG_OPTION_NONE);
            if (r < 0) break;
            auto beg = static_cast<std::size_t>(region->beg[0]);
            auto fin = static_cast<std::size_t>(region->end[0]);
            if (fin <= beg) {  // an empty match: step over one character
                std::size_t n = utf8_sequence_length(text, beg);
                // Advancing by at least one byte guarantees that the loop ends even when the
                // sequence length comes back as 0.
                at = start + beg + (n ? n : 1);
                continue;
            }
            std::string_view piece = text.substr(beg, fin - beg);
            // A piece that is itself a token counts as one straight away, which spares the merge
            // loop for common words.
            total += ranks.contains(piece) ? 1 : merge_count(piece);
            at = start + fin;
        }
        onig_region_free(region, 1);
        return total;
    }
};

BpeVocabulary::BpeVocabulary(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
BpeVocabulary::~BpeVocabulary() = default;

Result<std::unique_ptr<BpeVocabulary>> BpeVocabulary::build(std::string_view ranks_json) {
    init_oniguruma();
    auto root = QTRY(parse_json(ranks_json));
    if (!root.is_object() || !root.contains("pat_str") || !root.contains("bpe_ranks") || !root.contains("special_tokens"))
        return fail("not a ranks file");
    auto impl = std::make_unique<Impl>();
    const auto& ranks_text = root["bpe_ranks"].get_ref<const std::string&>();
    impl->arena.reserve(ranks_text.size());
    // Offsets rather than views are kept while the arena is still growing, since a reallocation
    // would leave views dangling.
    std::vector<std::pair<std::size_t, std::size_t>> spans;  // into the arena
    std::vector<std::uint32_t> values;
    std::size_t line_start = 0;
    while (line_start < ranks_text.size()) {
        std::size_t line_end = ranks_text.find('\n', line_start);
        if (line_end == std::string::npos) line_end = ranks_text.size();
        std::string_view line(ranks_text.data() + line_start, line_end - line_start);
        line_start = line_end + 1;
        if (line.empty()) continue;
        // "<prefix> <offset> <token> <token> ...": consecutive ranks from the offset.
        std::size_t field = 0;
        std::uint32_t rank = 0;
        std::size_t pos = 0;
        // With "x 5 YQ== Yg==", field 0 is skipped, field 1 sets the rank to 5, and the decoded
        // tokens "a" and "b" get ranks 5 and 6. The <= lets pos reach the end after a trailing
        // space; the empty word found there is ignored and uses up no rank.
        while (pos <= line.size()) {
            std::size_t next = line.find(' ', pos);
            if (next == std::string_view::npos) next = line.size();
            std::string_view word = line.substr(pos, next - pos);
            if (field == 1) {
                rank = static_cast<std::uint32_t>(std::stoul(std::string(word)));
            } else if (field >= 2 && !word.empty()) {
                std::size_t begin = impl->arena.size();
                if (!base64_decode_append(word, impl->arena)) return fail("bad token in ranks file");
                spans.emplace_back(begin, impl->arena.size() - begin);
                values.push_back(rank++);
            }
            ++field;
            pos = next + 1;
        }
    }
    // The arena is complete from here on, so views into it can become keys. If the same bytes
    // occur twice, emplace keeps the first rank.
    impl->ranks.reserve(spans.size());
    for (std::size_t i = 0; i < spans.size(); ++i)
        impl->ranks.emplace(std::string_view(impl->arena.data() + spans[i].first, spans[i].second), values[i]);
    for (auto it = root["special_tokens"].begin(); it != root["special_tokens"].end(); ++it)
        impl->specials.push_back(it.key());

    std::string pattern = with_js_whitespace(root["pat_str"].get<std::string>());
    OnigErrorInfo info;
    auto* pat = reinterpret_cast<const OnigUChar*>(pattern.data());
    int rc = onig_new(&impl->regex, pat, pat + pattern.size(), ONIG_OPTION_CAPTURE_GROUP, ONIG_ENCODING_UTF8,
                      ONIG_SYNTAX_ONIGURUMA, &info);
    if (rc != ONIG_NORMAL) {
        OnigUChar message[ONIG_MAX_ERROR_MESSAGE_LEN];
        onig_error_code_to_str(message, rc, &info);
        return fail("split pattern: " + std::string(reinterpret_cast<char*>(message)));
    }
    return std::unique_ptr<BpeVocabulary>(new BpeVocabulary(std::move(impl)));
}

// Tokens with identical bytes share one map entry, so this counts distinct ordinary tokens plus
// the specials.
std::size_t BpeVocabulary::size() const { return impl_->ranks.size() + impl_->specials.size(); }

std::uint32_t BpeVocabulary::count(std::string_view input) const {
    // Declared outside the if because input is re-pointed at it and read until the function
    // returns.
    std::string repaired;
    if (!is_valid_utf8(input)) {
        repaired = net::utf8_lossy(input);
        input = repaired;
    }
    std::uint32_t total = 0;
    std::size_t pos = 0;
    while (pos < input.size()) {
        // The next special token (at equal places, the first listed wins).
        std::size_t best = std::string_view::npos, best_len = 0;
        for (const auto& s : impl_->specials) {
            auto at = input.find(s, pos);
            // A special that is not found gives npos, the largest value, so it can never win this
            // comparison.
            if (at < best) {
                best = at;
                best_len = s.size();
            }
        }
        std::size_t stop = best == std::string_view::npos ? input.size() : best;
        // For "hi<|x|>yo" with the special "<|x|>", this counts "hi", then 1 is added for the
        // special, and the next round counts "yo". Two specials side by side leave stop equal to
        // pos, so nothing is counted between them.
        if (stop > pos) total += impl_->count_ordinary(input.substr(pos, stop - pos));
        if (best == std::string_view::npos) break;
        total += 1;
        pos = best + best_len;
    }
    return total;
}

// The static is initialised once even if several threads arrive together, and the returned
// reference stays valid until program exit. If the build fails, the exception leaves it
// uninitialised and the next call tries again.
const BpeVocabulary& cl100k_base() {
    static const std::unique_ptr<BpeVocabulary> built = [] {
        auto v = BpeVocabulary::build(std::string_view(vocab::cl100k_base, vocab::cl100k_base_size));
        if (!v) throw std::logic_error("cl100k_base tokenizer should always load");
        return std::move(*v);
    }();
    return *built;
}

// Built separately from cl100k_base, so a program that uses one encoding does not pay for parsing
// the other.
const BpeVocabulary& o200k_base() {
    static const std::unique_ptr<BpeVocabulary> built = [] {
        auto v = BpeVocabulary::build(std::string_view(vocab::o200k_base, vocab::o200k_base_size));
        if (!v) throw std::logic_error("o200k_base tokenizer should always load");
        return std::move(*v);
    }();
    return *built;
}

}  // namespace quorlen::llm
