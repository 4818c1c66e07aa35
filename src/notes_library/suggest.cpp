/*
 * Produces up to six tags for a card, from a language model when one answers and from the card's
 * own words when the request fails. The command passes its input and the shared completer to
 * suggest_tags, which builds the message, sends it and hands the reply to a tolerant reader. That
 * reader tries a JSON array first, then comma-separated text, and uses title words for a blank
 * reply. Failures are logged and turned into the fallback list, so they do not reach the caller as
 * errors. The text helpers return views into their input, which must outlive them.
 */
#include "notes_library/suggest.h"

#include <algorithm>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "core/log.h"
#include "notes_library/common.h"

namespace quorlen::notes_library {

namespace {

constexpr std::size_t kMaxTags = 6;
// Counted in bytes, so text outside ASCII reaches the limit with fewer characters.
constexpr std::size_t kContentBytes = 800;

// Length in bytes of the White_Space character at `at`, or 0.
std::size_t space_at(std::string_view s, std::size_t at) {
    // U8_NEXT moves `i` past the character it decodes and gives a negative `c` for malformed
    // UTF-8. The length is therefore the distance moved: 3 for U+3000. `at` must be below the size
    // of the text.
    int32_t i = static_cast<int32_t>(at);
    UChar32 c;
    U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), i, static_cast<int32_t>(s.size()), c);
    if (c < 0 || !u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) return 0;
    return static_cast<std::size_t>(i) - at;
}

// Length of the White_Space character that ends just before `end`, or 0.
std::size_t space_before(std::string_view s, std::size_t end) {
    if (end == 0) return 0;
    // Steps back over at most three continuation bytes to reach the lead byte, as a UTF-8
    // character has four bytes at most.
    std::size_t start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && end - start < 4) --start;
    std::size_t len = space_at(s, start);
    // The character found must end exactly at `end`; otherwise the last bytes are not one whole
    // character and nothing is trimmed.
    return start + len == end ? len : 0;
}

std::string_view trim(std::string_view s) {
    while (!s.empty()) {
        auto n = space_at(s, 0);
        if (!n) break;
        s.remove_prefix(n);
    }
    while (!s.empty()) {
        auto n = space_before(s, s.size());
        if (!n) break;
        s.remove_suffix(n);
    }
    return s;
}

std::vector<std::string_view> words(std::string_view s) {
    std::vector<std::string_view> out;
    std::size_t i = 0, start = 0;
    while (i < s.size()) {
        if (auto n = space_at(s, i)) {
            // The test skips the empty stretch between two neighbouring spaces and before a
            // leading one.
            if (i > start) out.push_back(s.substr(start, i - start));
            i += n;
            start = i;
        } else {
            // One byte at a time is enough: inside a longer character space_at meets a
            // continuation byte, which is malformed as a start and gives 0.
            ++i;
        }
    }
    if (start < s.size()) out.push_back(s.substr(start));
    return out;
}

std::string_view strip(std::string_view s, char c) {
    while (!s.empty() && s.front() == c) s.remove_prefix(1);
    while (!s.empty() && s.back() == c) s.remove_suffix(1);
    return s;
}

// The longest prefix of at most `limit` bytes that ends on a character boundary.
std::string_view cut_bytes(std::string_view s, std::size_t limit) {
    if (s.size() <= limit) return s;
    std::size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
    // If byte 800 is the second byte of a two-byte character, `end` falls back to 799 and that
    // character is dropped whole.
    return s.substr(0, end);
}

std::string first_line(const std::string& text) {
    std::string line = text.substr(0, text.find('\n'));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

}  // namespace

std::string build_tag_user_message(const SuggestTagsInput& input) {
    std::string m = "Card: \"" + input.card_title + "\" (type: " + input.card_type + ")\n";
    if (!input.parent_names.empty()) {
        m += "Parent nodes: ";
        // Parents are joined in the order given, so "A" and "B" become "A > B".
        for (std::size_t i = 0; i < input.parent_names.size(); ++i) m += (i ? " > " : "") + input.parent_names[i];
        m += "\n";
    }
    if (input.content && !input.content->empty())
        m += "Content:\n" + std::string(cut_bytes(*input.content, kContentBytes)) + "\n";
    m += "Generate concise, specific tags for this card:";
    return m;
}

std::vector<std::string> tags_from_reply(const std::string& reply, const std::string& card_title) {
    std::vector<std::string> out;
    // Taking the first '[' and the last ']' lets the array be found inside surrounding prose or a
    // code fence.
    auto open = reply.find('[');
    auto close = reply.rfind(']');
    if (open != std::string::npos && close != std::string::npos && close > open) {
        // The last argument turns off exceptions, so malformed text comes back as a discarded
        // value that the next test catches.
        Json v = Json::parse(reply.substr(open, close - open + 1), nullptr, false);
        if (!v.is_discarded() && v.is_array() && !v.empty() &&
            std::all_of(v.begin(), v.end(), [](const Json& e) { return e.is_string(); })) {
            for (const auto& e : v) {
                if (out.size() == kMaxTags) break;
                out.push_back(e.get<std::string>());
            }
            return out;
        }
    }
    if (!trim(reply).empty()) {
        std::size_t start = 0;
        // After the last piece `start` becomes size + 1, which ends the loop. For "a, b" the
        // commas are taken as 1 and 4, giving "a" and "b", and `start` ends at 5.
        while (start <= reply.size() && out.size() < kMaxTags) {
            auto comma = reply.find(',', start);
            if (comma == std::string::npos) comma = reply.size();
            auto piece = strip(strip(trim(std::string_view(reply).substr(start, comma - start)), '"'), '\'');
            // Pieces of 40 bytes or more are dropped, which keeps whole sentences from becoming
            // tags.
            if (!piece.empty() && piece.size() < 40) out.emplace_back(piece);
            start = comma + 1;
        }
        return out;
    }
    // Reached only when the reply is blank. Words shorter than three bytes are skipped.
    for (auto w : words(card_title)) {
        if (out.size() == kMaxTags) break;
        if (w.size() >= 3) out.emplace_back(w);
    }
    return out;
}

std::vector<std::string> fallback_tags(const SuggestTagsInput& input) {
    std::vector<std::string> out;
    auto take = [&](const std::string& text) {
        for (auto w : words(text)) {
            // Leaves only the lambda. Once the list is full, each later call returns at its first
            // word, so the title has priority over the parents.
            if (out.size() == kMaxTags) return;
            if (w.size() >= 3) out.emplace_back(strip(strip(w, ':'), ','));
        }
    };
    take(input.card_title);
    for (const auto& name : input.parent_names) take(name);
    return out;
}

std::vector<std::string> suggest_tags(const SuggestTagsInput& input, const TagCompleter* completer) {
    // A null completer and one with an empty function both become an error result, so they share
    // the path of a failed request. The braces set just the two texts; the other request fields
    // keep their defaults.
    Result<std::string> reply = completer && completer->complete
                                    ? completer->complete({kTagSystemPrompt, build_tag_user_message(input)})
                                    : Result<std::string>(fail("no language model is routed for tagging"));
    if (reply) return tags_from_reply(*reply, input.card_title);
    const std::string& error = reply.error();
    // The prefix decides only how the failure is logged; each branch goes on to the fallback.
    if (error.starts_with("BUDGET_WARN:") || error.starts_with("BUDGET_BLOCKED:"))
        log::info(kLog, "nl_suggest_tags skipped (budget): {}", first_line(error));
    else if (error.starts_with("OFFLINE_FAILURE:"))
        log::debug(kLog, "nl_suggest_tags queued offline");
    else
        log::warn(kLog, "nl_suggest_tags LLM failed: {}", error);
    return fallback_tags(input);
}

void register_suggest_commands(lib::CommandRegistry& registry) {
    registry.async("nl_suggest_tags", [](lib::Invocation& inv) -> Result<Json> {
        auto input = inv.arg<SuggestTagsInput>("input");
        // The local holds the shared completer for the whole call, since suggest_tags gets only a
        // raw pointer.
        auto completer = inv.app().states().get_shared<TagCompleter>();
        return Json(suggest_tags(input, completer.get()));
    });
}

}  // namespace quorlen::notes_library
