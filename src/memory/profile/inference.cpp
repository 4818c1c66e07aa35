/*
 * Builds a personal profile proposal from stored text and the user's own words, and writes an
 * accepted one to the database. run_personality_inference loads the bounds and samples, fills the
 * prompt and calls the model; the reply passes through extract_json_object and then
 * validate_inference_proposal, with one retry for an unusable reply and a word count as the last
 * resort. accept_inference_proposal is a separate step that takes a finished proposal, adds the
 * names not yet stored and then has their vectors made. Both entry points hold the connection lock
 * only inside inner scopes, not across the model calls.
 */
#include "memory/profile/inference.h"

#include <algorithm>
#include <initializer_list>
#include <map>
#include <set>

#include "core/json_strict.h"
#include "core/log.h"
#include "core/utf8.h"
#include "llm/llm_log.h"
#include "llm/router.h"
#include "memory/profile/names.h"
#include "memory/profile/prompts.h"
#include "memory/profile/store_error.h"
#include "memory/profile/vectors.h"
#include "memory/profile/vocabulary.h"

namespace quorlen::memory::profile {
namespace {

constexpr const char* kInferenceLog = "quorlen::memory";
constexpr const char* kPersonalityTokenEvent = "mem_personality_token";
// Used for the check of repaired text and for the validating parse alike, so a repair that passes
// the first is not refused by the second for its depth.
constexpr int kMaxNesting = 128;

// A member read under one of its spellings; both spellings present is a repeat.
Result<const Json*> find_member(const Json& object, std::initializer_list<const char*> names) {
    // A null pointer in a successful result means the member is absent. A found pointer refers
    // into the object, which must outlive it.
    const Json* found = nullptr;
    for (const char* name : names) {
        auto it = object.find(name);
        if (it == object.end()) continue;
        // The message gives the first spelling listed, so displayName and display_name together
        // are reported as a duplicate of `displayName`.
        if (found) return fail(std::string("duplicate field `") + *names.begin() + "`");
        found = &*it;
    }
    return found;
}

Status read_text(const Json& object, std::initializer_list<const char*> names, std::string& out) {
    const Json* v = QTRY(find_member(object, names));
    // An absent member leaves out as it was, which is empty for the fresh structs filled here. A
    // JSON null is present but not a string, so it fails below.
    if (!v) return {};
    if (!v->is_string()) return fail("invalid type: " + json_type_name(*v) + ", expected a string");
    out = v->get<std::string>();
    return {};
}

// A plain string such as "rust" becomes a tag with only a name; fill_proposal_defaults supplies
// the other two texts later. Whatever goes wrong inside an object is reported with the same
// general message.
Result<TagObj> read_tag(const Json& v) {
    static const char* kNoVariant = "data did not match any variant of untagged enum TagRepr";
    if (v.is_string()) return TagObj{v.get<std::string>(), "", ""};
    if (!v.is_object()) return fail(kNoVariant);
    TagObj tag;
    if (!read_text(v, {"name"}, tag.name) || !read_text(v, {"displayName", "display_name"}, tag.display_name) ||
        !read_text(v, {"description"}, tag.description))
        return fail(kNoVariant);
    return tag;
}

Result<ProposedInterest> read_interest(const Json& v) {
    if (!v.is_object()) return fail("invalid type: " + json_type_name(v) + ", expected struct ProposedInterest");
    ProposedInterest interest;
    QCHECK(read_text(v, {"name"}, interest.name));
    QCHECK(read_text(v, {"displayName", "display_name"}, interest.display_name));
    QCHECK(read_text(v, {"description"}, interest.description));
    const Json* tags = QTRY(find_member(v, {"tags"}));
    if (tags) {
        if (!tags->is_array()) return fail("invalid type: " + json_type_name(*tags) + ", expected a sequence");
        // One unreadable tag fails the interest, and through read_inference_proposal the whole
        // proposal, rather than being skipped.
        for (const auto& t : *tags) interest.tags.push_back(QTRY(read_tag(t)));
    }
    return interest;
}

}  // namespace

// Checks only the shape: missing members stay empty and unknown ones are ignored. Blank names,
// defaults and limits are left to validate_inference_proposal.
Result<InferenceProposal> read_inference_proposal(const Json& v) {
    if (!v.is_object()) return fail("invalid type: " + json_type_name(v) + ", expected struct InferenceProposal");
    InferenceProposal p;
    QCHECK(read_text(v, {"identityDescriptor", "identity_descriptor"}, p.identity_descriptor));
    const Json* domains = QTRY(find_member(v, {"primaryDomains", "primary_domains"}));
    if (domains) {
        if (!domains->is_array()) return fail("invalid type: " + json_type_name(*domains) + ", expected a sequence");
        for (const auto& d : *domains) {
            if (!d.is_string()) return fail("invalid type: " + json_type_name(d) + ", expected a string");
            p.primary_domains.push_back(d.get<std::string>());
        }
    }
    const Json* interests = QTRY(find_member(v, {"interests"}));
    if (interests) {
        if (!interests->is_array()) return fail("invalid type: " + json_type_name(*interests) + ", expected a sequence");
        for (const auto& i : *interests) p.interests.push_back(QTRY(read_interest(i)));
    }
    return p;
}

// Writes the camel-case spellings, which read_inference_proposal accepts, so the output can be
// read back in.
Json to_json(const InferenceProposal& p) {
    Json out = Json::object();
    out["identityDescriptor"] = p.identity_descriptor;
    out["primaryDomains"] = p.primary_domains;
    Json interests = Json::array();
    for (const auto& i : p.interests) {
        Json ji = Json::object();
        ji["name"] = i.name;
        ji["displayName"] = i.display_name;
        ji["description"] = i.description;
        Json tags = Json::array();
        for (const auto& t : i.tags) tags.push_back(Json{{"name", t.name}, {"displayName", t.display_name}, {"description", t.description}});
        ji["tags"] = std::move(tags);
        interests.push_back(std::move(ji));
    }
    out["interests"] = std::move(interests);
    return out;
}

// Where JSON text stands: inside a string literal (escapes included) or outside.
struct JsonTextScan {
    bool in_string = false;
    bool escaped = false;
    // True for a character outside every string literal that is not a string's opening quote.
    bool outside_string(char c) {
        if (in_string) {
            // The character after a backslash is consumed without being looked at, so the quote in
            // \" does not end the string and a second backslash does not start a new escape.
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') in_string = false;
            return false;
        }
        if (c == '"') {
            in_string = true;
            return false;
        }
        return true;
    }
};

// Falls back to repairing a truncated reply when no whole object is found. The text is cut after
// its last closing bracket and the brackets still open are closed in reverse order. For example
// {"interests":[{"name":"a"},{"na is cut after "a"} and gets ] and }, which gives
// {"interests":[{"name":"a"}]}. The unfinished second interest is lost, the finished one is kept.
std::optional<std::string> extract_json_object(std::string_view raw) {
    if (auto whole = llm::extract_json_from_reply(raw)) return whole;
    const auto open = raw.find('{');
    if (open == std::string_view::npos) return std::nullopt;
    // The last closing bracket outside a string: a reply cut off by the output cap ends there.
    std::optional<std::size_t> last_close;
    // Scanning starts at the first brace, so quotes in any prose before it cannot upset the
    // tracking of strings.
    JsonTextScan scan;
    for (std::size_t i = open; i < raw.size(); ++i)
        if (scan.outside_string(raw[i]) && (raw[i] == '}' || raw[i] == ']')) last_close = i;
    if (!last_close) return std::nullopt;
    std::string candidate(raw.substr(open, *last_close - open + 1));
    std::vector<char> closers;
    // The first pass may have ended inside an unfinished string, so its state must not carry over
    // to the second pass over the shorter text.
    scan = {};
    for (const char c : candidate) {
        if (!scan.outside_string(c)) continue;
        if (c == '{') {
            closers.push_back('}');
        } else if (c == '[') {
            closers.push_back(']');
        } else if ((c == '}' || c == ']') && !closers.empty()) {
            // The kind of bracket is not compared here; a mismatch such as [} leaves text that the
            // strict parse below rejects.
            closers.pop_back();
        }
    }
    for (auto it = closers.rbegin(); it != closers.rend(); ++it) candidate.push_back(*it);
    StrictJsonOptions options;
    options.max_nesting = kMaxNesting;
    if (!parse_json_strict(candidate, options)) return std::nullopt;
    return candidate;
}

// The order matters, as each step can use the result of the one before: a lone name gives the
// display name, which then gives the description. With only a description, or nothing at all, the
// name stays blank and validate_inference_proposal drops the entry. A name already present is not
// normalised here.
void fill_proposal_defaults(std::string& name, std::string& display_name, std::string& description) {
    if (is_blank(name) && !is_blank(display_name)) name = normalize_name(display_name);
    if (is_blank(display_name) && !is_blank(name)) display_name = to_display_name(name);
    if (is_blank(description) && !is_blank(display_name)) description = display_name;
}

// Repairs what can be repaired and trims the rest to the bounds. On success the result has at
// least one interest, each interest has at least one tag, and the identity is filled in.
Result<InferenceProposal> validate_inference_proposal(std::string_view json_text, const Bounds& bounds) {
    StrictJsonOptions options;
    // A repeated key makes the choice of value ambiguous, so it fails the parse, and the run then
    // treats the reply as unusable.
    options.base.allow_duplicate_keys = false;
    options.base.allow_bom = false;
    options.max_nesting = kMaxNesting;
    auto parsed = parse_json_strict(json_text, options);
    if (!parsed) return fail("JSON parse error: " + parsed.error());
    auto read = read_inference_proposal(*parsed);
    if (!read) return fail("JSON parse error: " + read.error());
    InferenceProposal p = std::move(*read);

    for (auto& interest : p.interests) {
        fill_proposal_defaults(interest.name, interest.display_name, interest.description);
        for (auto& tag : interest.tags) fill_proposal_defaults(tag.name, tag.display_name, tag.description);
        // Blank names can be judged only after the defaults are filled in, since a display name
        // alone may still yield a name.
        std::erase_if(interest.tags, [](const TagObj& t) { return is_blank(t.name); });
    }
    std::erase_if(p.interests, [](const ProposedInterest& i) { return is_blank(i.name); });
    if (is_blank(p.identity_descriptor)) {
        if (p.primary_domains.empty()) {
            p.identity_descriptor = "Knowledge worker";
        } else {
            std::string joined;
            // The domains "law" and "tax" give "Professional focused on law, tax".
            for (std::size_t i = 0; i < p.primary_domains.size(); ++i) joined += (i ? ", " : "") + p.primary_domains[i];
            p.identity_descriptor = "Professional focused on " + joined;
        }
    }
    if (p.interests.empty()) return fail("proposal has no interests");
    // A negative bound counts as zero; without the max the cast would turn it into a huge size. A
    // bound of zero empties the list and ends in the error below.
    const auto keep = static_cast<std::size_t>(std::max<std::int64_t>(0, bounds.target_interests));
    if (p.interests.size() > keep) p.interests.resize(keep);
    if (p.interests.empty()) return fail("proposal has no interests with tags");
    const auto per_interest = static_cast<std::size_t>(std::max<std::int64_t>(0, bounds.max_tags_per_interest));
    // The total is spent in the order of the interests. With 3 tags per interest, 5 in total and
    // interests of 4, 4 and 1 tags, the first keeps 3, the second 2 and the third none, so the
    // third is dropped below. The budget cannot go negative, because each list is cut to what
    // remains before it is subtracted.
    std::int64_t budget = std::max<std::int64_t>(0, bounds.max_total_tags);
    for (auto& interest : p.interests) {
        if (interest.tags.size() > per_interest) interest.tags.resize(per_interest);
        const auto allowed = static_cast<std::size_t>(budget);
        if (interest.tags.size() > allowed) interest.tags.resize(allowed);
        budget -= static_cast<std::int64_t>(interest.tags.size());
    }
    std::erase_if(p.interests, [](const ProposedInterest& i) { return i.tags.empty(); });
    if (p.interests.empty()) return fail("proposal has no interests with tags");
    return p;
}

namespace {

// The largest prefix of at most `limit` bytes that ends on a character boundary.
std::string_view cut_at_char(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return text;
    // text[end] is the first byte left out. If it is a UTF-8 continuation byte, the cut would
    // split a character, so the end moves back to that character's lead byte: with a limit of 300
    // and a three-byte character at 299 to 301, 299 bytes are kept.
    std::size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

}  // namespace

std::string build_inference_prompt(std::string_view template_text, std::int64_t target_interests,
                                   std::int64_t max_tags_per_interest, const std::vector<std::string>& samples,
                                   const std::optional<std::string>& guidance) {
    // The prompt has its own limits, apart from those validate_inference_proposal applies, and its
    // total is the product of the two: settings of 8 and 2 ask for 5 interests, 2 tags each and 10
    // tags in all.
    const std::int64_t t = std::clamp<std::int64_t>(target_interests, 1, 5);
    const std::int64_t m = std::clamp<std::int64_t>(max_tags_per_interest, 1, 3);
    std::string filled = replace_all(std::string(template_text), "{target_interests}", std::to_string(t));
    filled = replace_all(std::move(filled), "{max_tags_per_interest}", std::to_string(m));
    filled = replace_all(std::move(filled), "{max_total_tags}", std::to_string(t * m));
    std::string prompt;
    if (guidance) {
        prompt += "The user describes themselves as:\n\"\"\"\n" + *guidance +
                  "\n\"\"\"\n\nBase identityDescriptor, primaryDomains, interests, and tags primarily on this "
                  "self-description — infer the topics this person most likely cares about from it. Use any content "
                  "samples below only as supporting evidence.\n\n";
    }
    // Guidance and samples are joined on only after the placeholders were replaced, so text in
    // them that looks like a placeholder stays as the user wrote it.
    prompt += filled;
    if (!samples.empty()) {
        prompt += "\n\n";
        for (std::size_t i = 0; i < samples.size(); ++i) {
            if (i) prompt += "\n\n";
            prompt += "Sample " + std::to_string(i + 1) + ":\n\"\"\"\n" + std::string(cut_at_char(samples[i], 300)) + "\n\"\"\"";
        }
    }
    return prompt;
}

// Needs no model: it counts the words of the samples and turns the most frequent into the tags of
// a single interest. It always returns one interest with at least one tag.
InferenceProposal keyword_fallback_proposal(const std::vector<std::string>& samples,
                                            const std::optional<std::string>& guidance,
                                            std::int64_t max_tags_per_interest) {
    static const std::set<std::string> kStopWords{
        "about", "above", "after", "again", "their", "there", "these", "those", "thing", "think", "under",
        "until", "using", "where", "which", "while", "would", "could", "being", "doing", "every", "first",
        "found", "going", "great", "group", "other", "since", "still", "shall", "should", "having", "really",
        "within", "people", "before", "around", "through", "without", "because", "between"};
    std::map<std::string, std::int64_t> tally;
    for (const auto& sample : samples)
        for (auto& word : lower_words(sample))
            if (char_count(word) >= 5 && !kStopWords.contains(word)) ++tally[word];
    // The map hands the words over in sorted order and the stable sort keeps that order among
    // equal counts, so the same samples give the same tags.
    std::vector<std::pair<std::string, std::int64_t>> ranked(tally.begin(), tally.end());
    std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    // This range is wider than the prompt's 1 to 3: a setting of 1 still allows three tags here,
    // and a setting of 20 allows eight.
    const auto n = static_cast<std::size_t>(std::clamp<std::int64_t>(max_tags_per_interest, 3, 8));
    ProposedInterest interest{"key_topics", "Key Topics", "Topics that appear frequently across your notes and meetings.", {}};
    for (std::size_t i = 0; i < ranked.size() && i < n; ++i) {
        const std::string display = to_display_name(ranked[i].first);
        interest.tags.push_back({normalize_name(ranked[i].first), display, "Content related to " + display + "."});
    }
    // Reached when there are no samples, as can happen with guidance alone, or when no word is
    // long enough and off the stop list.
    if (interest.tags.empty())
        interest.tags.push_back({"general", "General", "General content from your notes and meetings."});
    InferenceProposal p;
    p.identity_descriptor = guidance ? *guidance : "Knowledge worker";
    p.interests.push_back(std::move(interest));
    return p;
}

namespace {

// Returns at most 12 chunks, longest first, from the whole table or from the elements that belong
// to or are placed on the chosen notes.
Result<std::vector<std::string>> read_samples(db::Connection& conn, const std::optional<std::vector<std::string>>& note_ids) {
    std::optional<db::Statement> stmt;
    if (!note_ids) {
        auto s = conn.prepare("SELECT text_content FROM mem_content_chunks\n                 ORDER BY LENGTH(text_content) DESC LIMIT ?1");
        if (!s) return fail(s.error());
        s->bind(1, 12);
        stmt = std::move(*s);
    } else {
        // The same placeholder list appears three times in the query, so the ids are bound three
        // times over and the limit last. Two ids take parameters 1 to 6 and the limit is parameter
        // 7. The caller has already turned an empty selection into none.
        std::string list;
        for (std::size_t i = 0; i < note_ids->size(); ++i) list += i ? ",?" : "?";
        auto s = conn.prepare(
            "SELECT c.text_content FROM mem_content_chunks c JOIN elements e ON e.id = c.element_id "
            "WHERE e.deleted_at IS NULL AND e.exclude_from_memory = 0 AND ( e.owner_note_id IN (" + list +
            ") OR e.id IN (SELECT element_id FROM page_positions WHERE note_id IN (" + list +
            ")) OR e.id IN (SELECT element_id FROM canvas_positions WHERE note_id IN (" + list +
            ")) ) ORDER BY LENGTH(c.text_content) DESC LIMIT ?");
        if (!s) return fail(s.error());
        int index = 1;
        for (int round = 0; round < 3; ++round)
            for (const auto& id : *note_ids) s->bind(index++, id);
        s->bind(index, 12);
        stmt = std::move(*s);
    }
    std::vector<std::string> samples;
    while (true) {
        auto has = stmt->step();
        if (!has) return fail(has.error());
        if (!*has) break;
        // A chunk whose text is NULL or of another type fails the read instead of being left out.
        if (stmt->column_type(0) != SQLITE_TEXT) return fail(stmt->invalid_column_type(0));
        samples.push_back(stmt->get_text(0));
    }
    return samples;
}

}  // namespace

Result<InferenceProposal> run_personality_inference(db::DbState& db_state, const Completer& complete,
                                                    std::optional<std::string> guidance,
                                                    std::optional<std::vector<std::string>> note_ids) {
    // Guidance of white space alone counts as none; otherwise it would get past the minimum of
    // samples below and blank out the identity at the end.
    if (guidance) {
        guidance = std::string(trim_unicode_white_space(*guidance));
        if (guidance->empty()) guidance.reset();
    }
    // An empty selection means the same as no selection, so the samples then come from all chunks.
    if (note_ids && note_ids->empty()) note_ids.reset();
    Bounds bounds;
    {
        auto conn = db_state.conn.lock();
        if (!conn) return fail(db_lock_error(conn.error()));
        bounds = QTRY(load_bounds(**conn));
    }
    std::vector<std::string> samples;
    {
        // This scope closes before the template lookup, which is given db_state itself, and before
        // the model runs, so the connection is not locked for the up to 120 seconds that each call
        // is allowed.
        auto conn = db_state.conn.lock();
        if (!conn) return fail(db_lock_error(conn.error()));
        samples = QTRY(read_samples(**conn, note_ids));
    }
    // Guidance lifts the minimum entirely, even with no samples at all. Without it four chunks are
    // refused and five are enough.
    if (!guidance && samples.size() < 5) {
        return fail("InsufficientContent: only " + std::to_string(samples.size()) +
                    " chunks available (need at least 5). " +
                    (note_ids ? "The selected notes have little text — pick more notes, or describe yourself to set up "
                                "manually."
                              : "Ingest some notes or meetings first, or describe yourself to set up manually."));
    }
    const std::string template_text = memory::resolve_prompt_template(db_state, "personality_inference");
    const std::string prompt =
        build_inference_prompt(template_text, bounds.target_interests, bounds.max_tags_per_interest, samples, guidance);

    // A failed call, a reply without JSON and an invalid proposal all come back as an empty value,
    // since each leads to the keyword fallback.
    auto attempt = [&](std::string_view system, const std::string& user, const char* label) -> std::optional<InferenceProposal> {
        auto raw = complete(system, user, 1200, 120, kPersonalityTokenEvent);
        if (!raw) return std::nullopt;
        llm::write_llm_debug_log(label, *raw);
        auto json = extract_json_object(*raw);
        if (!json) return std::nullopt;
        auto valid = validate_inference_proposal(*json, bounds);
        if (!valid) return std::nullopt;
        return std::move(*valid);
    };
    // A first run that fails outright (no model) goes straight to the fallback: a retry would
    // fail the same way.
    std::optional<InferenceProposal> proposal;
    // Called directly and not through attempt, whose empty answer would not tell a failed call
    // from an unusable reply; only the latter earns a retry.
    auto first = complete("You are a personal knowledge analyst. Return ONLY valid JSON. No prose, no markdown.", prompt,
                          1200, 120, kPersonalityTokenEvent);
    if (first) {
        llm::write_llm_debug_log("personality_inference attempt 1 raw output", *first);
        if (auto json = extract_json_object(*first))
            if (auto valid = validate_inference_proposal(*json, bounds)) proposal = std::move(*valid);
        if (!proposal)
            proposal = attempt("You are a JSON generator. Output ONLY a JSON object. Nothing else.",
                               std::string(kRetryPrefix) + "\n\n" + prompt, "personality_inference retry raw output");
    }
    if (!proposal) {
        log::warn(kInferenceLog, "personality_inference: LLM invocation failed or no usable JSON — using keyword fallback");
        return keyword_fallback_proposal(samples, guidance, bounds.max_tags_per_interest);
    }
    // The user's own words replace whatever identity the model wrote. The fallback above does the
    // same for itself.
    if (guidance) proposal->identity_descriptor = *guidance;
    return std::move(*proposal);
}

// Merges the proposal into the stored vocabulary by normalised name: known interests and tags keep
// their stored texts, and only new rows are queued for vectors.
Result<void> accept_inference_proposal(db::DbState& db_state, const InferenceProposal& proposal) {
    std::vector<RowToEmbed> pending;
    {
        auto conn = db_state.conn.lock();
        if (!conn) return fail(db_lock_error(conn.error()));
        auto& c = **conn;
        // The domains are stored as the text of one JSON array; with no domains it is "[]".
        std::string domains = "[";
        for (std::size_t i = 0; i < proposal.primary_domains.size(); ++i) {
            if (i) domains += ",";
            append_json_string(domains, proposal.primary_domains[i]);
        }
        domains += "]";
        if (auto written = upsert_user_profile(c, proposal.identity_descriptor, domains, std::nullopt, 0.5f, "done");
            !written)
            return fail(written.error().chain());

        std::map<std::string, std::string> interests;
        std::set<std::string> tag_names;
        {
            // Both name lists are read in full, and their statements go out of scope, before the
            // first insert into these tables.
            auto stmt = c.prepare("SELECT name, id FROM mem_interests");
            if (!stmt) return fail(stmt.error());
            while (true) {
                auto has = stmt->step();
                if (!has) return fail(has.error());
                if (!*has) break;
                interests[stmt->get_text(0)] = stmt->get_text(1);
            }
            auto tags = c.prepare("SELECT name FROM mem_tags");
            if (!tags) return fail(tags.error());
            while (true) {
                auto has = tags->step();
                if (!has) return fail(has.error());
                if (!*has) break;
                tag_names.insert(tags->get_text(0));
            }
        }
        for (const auto& interest : proposal.interests) {
            const std::string name = normalize_name(interest.name);
            if (name.empty()) continue;
            std::string interest_id;
            // A known interest is neither rewritten nor queued again, but new tags of the proposal
            // are still attached to its id.
            if (auto known = interests.find(name); known != interests.end()) {
                interest_id = known->second;
            } else {
                auto row = insert_interest(c, name, interest.display_name, interest.description, 1.0f,
                                           "ai_proposed_accepted");
                if (!row) return fail(row.error().chain());
                interest_id = row->id;
                // Recording the new row lets a later interest whose name normalises to the same
                // text join it instead of inserting a second one.
                interests[name] = interest_id;
                pending.push_back({"mem_interest", interest_id, interest.description});
            }
            for (const auto& tag : interest.tags) {
                const std::string tag_name = normalize_name(tag.name);
                // Tag names are unique across all interests, not within one. A tag proposed under
                // two interests is stored under the first, and one already in the table stays
                // where it is.
                if (tag_name.empty() || tag_names.contains(tag_name)) continue;
                tag_names.insert(tag_name);
                auto row = insert_mem_tag(c, interest_id, tag_name, tag.display_name, tag.description, 1.0f, "ai_proposed");
                if (!row) return fail(row.error().chain());
                pending.push_back({"mem_tag", row->id, tag.description});
            }
        }
    }
    // Runs once the lock scope has closed, as it works from db_state and not from the connection
    // used above.
    return store_vocabulary_vectors(db_state, pending);
}

}  // namespace quorlen::memory::profile
