// Routed tag suggestions for a library item (llm_suggest_tags_routed), with the keyword
// fallback that answers whenever the model cannot.
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <map>

#include "core/log.h"
#include "lib/app.h"
#include "llm/meeting_ai.h"
#include "llm/router.h"
#include "llm/text_cut.h"

namespace quorlen::llm {
namespace {

constexpr const char* kTagSuggestionsLog = "quorlen::llm::meetings";

// Lower-cases by the Unicode rules of ICU's default locale. Existing tags and summary words both
// go through the same toLower, which is what makes them comparable in extract_keyword_tags.
std::string lower_unicode(std::string_view s) {
    std::string out;
    icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<std::int32_t>(s.size()))).toLower().toUTF8String(out);
    return out;
}

// Expects a lower-case word. The list holds only words of five letters or more, because
// extract_keyword_tags drops shorter ones by length.
bool is_stop_word(std::string_view w) {
    static constexpr std::array<std::string_view, 34> kStop = {
        "about", "after",  "again",  "being",  "could",   "doing",  "every", "first", "found",
        "going", "great",  "group",  "their",  "there",   "these",  "thing", "think", "those",
        "under", "until",  "using",  "where",  "which",   "while",  "would", "other", "since",
        "still", "having", "really", "should", "within",  "through", "without"};
    return std::find(kStop.begin(), kStop.end(), w) != kStop.end();
}

// Text without a line feed comes back whole, and the carriage return of a CRLF ending is dropped.
std::string first_line(std::string_view text) {
    auto line = text.substr(0, text.find('\n'));
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return std::string(line);
}

// Reads the model's reply strictly: one malformed element fails the whole list, and the caller
// then decides what to do. An empty array is a success with no tags, so suggest_tags returns it as
// it is, without the keyword fallback.
Result<std::vector<TagSuggestion>> read_tag_array(const std::string& content) {
    // Taking the text from the first "[" to the last "]" drops prose or code fences that a model
    // puts around the array.
    auto open = content.find('[');
    auto close = content.rfind(']');
    std::string span = open != std::string::npos && close != std::string::npos && close > open
                           ? content.substr(open, close - open + 1)
                           : std::string();
    auto parsed = QTRY(parse_json(span));
    if (!parsed.is_array()) return fail("invalid type: " + json_type_name(parsed) + ", expected a sequence");
    std::vector<TagSuggestion> out;
    for (const auto& e : parsed) {
        if (e.is_object()) {
            auto n = e.find("name");
            auto r = e.find("reason");
            if (n == e.end()) return fail("missing field `name`");
            if (r == e.end()) return fail("missing field `reason`");
            if (!n->is_string() || !r->is_string()) return fail("invalid type: expected a string");
            out.push_back({n->get<std::string>(), r->get<std::string>()});
        } else if (e.is_array() && e.size() == 2 && e[0].is_string() && e[1].is_string()) {
            // A pair is read by position, name first: ["budget", "Costs are discussed"] equals an
            // object with that name and reason.
            out.push_back({e[0].get<std::string>(), e[1].get<std::string>()});
        } else {
            return fail("invalid type: " + json_type_name(e) + ", expected struct TagSuggestion");
        }
    }
    return out;
}

Json to_json(const std::vector<TagSuggestion>& tags) {
    Json out = Json::array();
    for (const auto& t : tags) {
        Json j = Json::object();
        j["name"] = t.name;
        j["reason"] = t.reason;
        out.push_back(j);
    }
    return out;
}

}  // namespace

// Splits the summary at white space, counts the words left after filtering and returns the five
// most frequent. An existing tag excludes a word only when the two are equal after lower-casing,
// so a tag of several words excludes none of its parts.
std::vector<TagSuggestion> extract_keyword_tags(std::string_view summary, const std::vector<std::string>& existing_tags) {
    std::vector<std::string> existing;
    for (const auto& t : existing_tags) existing.push_back(lower_unicode(t));
    std::map<std::string, int> counts;
    std::vector<std::string> order;  // first appearance, so equal counts keep a stable order
    auto text = icu::UnicodeString::fromUTF8(icu::StringPiece(summary.data(), static_cast<std::int32_t>(summary.size())));
    icu::UnicodeString word;
    auto finish = [&] {
        if (word.isEmpty()) return;
        std::string w;
        icu::UnicodeString(word).toLower().toUTF8String(w);
        word.remove();
        // The length is in UTF-8 bytes: "note" (4) is dropped and "notes" (5) is kept, while a
        // Cyrillic word of three letters has 6 bytes and passes.
        if (w.size() <= 4 || is_stop_word(w) || std::find(existing.begin(), existing.end(), w) != existing.end()) return;
        if (counts[w]++ == 0) order.push_back(w);
    };
    bool in_word = false;
    for (std::int32_t i = 0; i < text.length();) {
        // Steps by code point; a character outside the basic plane takes two UTF-16 units, and
        // U16_LENGTH skips both.
        UChar32 c = text.char32At(i);
        i += U16_LENGTH(c);
        if (u_isUWhiteSpace(c)) {
            if (in_word) finish();
            in_word = false;
            continue;
        }
        in_word = true;
        // Other characters are left out without ending the word, so "follow-up," counts as
        // "followup", and "2024" leaves nothing for finish to count.
        if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) word.append(c);
    }
    // The last word has no white space after it when the text ends there, so it is counted here.
    finish();
    // With "alpha" once, then "gamma" twice, then "delta" once, the order becomes gamma, alpha,
    // delta.
    std::stable_sort(order.begin(), order.end(), [&](const auto& a, const auto& b) { return counts[a] > counts[b]; });
    std::vector<TagSuggestion> out;
    for (std::size_t i = 0; i < order.size() && i < 5; ++i)
        out.push_back({order[i], "Appears " + std::to_string(counts[order[i]]) + " times in the content"});
    return out;
}

// Answers with a JSON array in every case: the model's tags, or the keyword tags when the router
// fails or its reply cannot be read.
Json suggest_tags(const lib::AppHandle& app, const std::string& workspace_id, const std::string& node_name,
                  const std::string& content_summary, const std::vector<std::string>& existing_tags) {
    std::string tagged;
    for (std::size_t i = 0; i < existing_tags.size(); ++i) tagged += (i ? ", " : "") + existing_tags[i];
    RouterRequest request;
    request.task = RouterTask::Tagging;
    request.system = "You are a tagging assistant. Respond with valid JSON only. No explanation.";
    // The prompt carries at most 1500 bytes of the summary, whereas the keyword fallback below
    // scans all of it.
    request.messages = {Message{
        Role::User,
        "Suggest 3-6 relevant tags for this content. Return a JSON array of objects with \"name\" (short tag, 2-4 words "
        "max) and \"reason\" (one sentence why).\n\nContent title: " +
            node_name + "\nContent summary: " + cut_at_char_boundary(content_summary, 1500) +
            "\nAlready tagged with: " + (existing_tags.empty() ? std::string("none") : tagged) +
            "\n\nReturn tags that describe the topics, themes, people, decisions, or action types. Be specific to the "
            "actual content."}};
    request.maxTokens = 300;
    request.temperature = 0.3f;
    request.responseFormat = ResponseFormat::Json;
    Json subject = Json::object();
    subject["workspaceId"] = workspace_id;
    subject["nodeName"] = node_name;
    // The subject holds the same two keys that deliver_queued_tag_suggestions reads back to tell
    // the front end which item the tags belong to.
    request.followUp = QueuedFollowUp{kTagSuggestionsFollowUp, dump_json(subject)};

    auto answer = router_complete(app, std::move(request));
    if (!answer) {
        // Errors with these three prefixes are logged at info level with their first line only;
        // any other is a warning with its full text. Both end in the keyword fallback.
        const auto& text = answer.error();
        if (text.starts_with("BUDGET_WARN:") || text.starts_with("BUDGET_BLOCKED:") || text.starts_with("OFFLINE_FAILURE:"))
            log::info(kTagSuggestionsLog, "llm_suggest_tags_routed: fallback to keyword extract — {}", first_line(text));
        else
            log::warn(kTagSuggestionsLog, "llm_suggest_tags_routed: router error — {}", text);
        return to_json(extract_keyword_tags(content_summary, existing_tags));
    }
    auto tags = read_tag_array(answer->content);
    if (!tags) {
        log::debug(kTagSuggestionsLog, "llm_suggest_tags_routed: JSON parse failed ({}); using keyword fallback", tags.error());
        return to_json(extract_keyword_tags(content_summary, existing_tags));
    }
    return to_json(*tags);
}

// Has no keyword fallback, as the subject does not carry the summary: unreadable content or an
// unreadable subject returns an error before any event is sent. A subject that lacks a key still
// goes out, with an empty string in that place.
Status deliver_queued_tag_suggestions(const lib::AppHandle& app, const std::string& subject, std::string_view content) {
    auto tags = QTRY_CTX("Failed to read tag suggestions: ", read_tag_array(std::string(content)));
    auto parsed = parse_json(subject);
    if (!parsed || !parsed->is_object()) return fail("unreadable tag suggestion subject");
    Json payload = Json::object();
    payload["workspaceId"] = parsed->value("workspaceId", "");
    payload["nodeName"] = parsed->value("nodeName", "");
    payload["suggestions"] = to_json(tags);
    app.emit(kTagSuggestionsEvent, payload);
    return {};
}

}  // namespace quorlen::llm
