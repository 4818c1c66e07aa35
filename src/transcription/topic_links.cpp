// Links a freshly transcribed meeting to the meetings whose stored topics share its keywords.
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include "core/uuid.h"
#include "text/unicode_text.h"
#include "transcription/transcription.h"

namespace quorlen::transcription {

// A failed prepare gives an empty string and a failed step ends the loop with the lines read so
// far, so callers see no error, only less text.
std::string read_meeting_transcript_text(db::Connection& conn, const std::string& meeting_id) {
    auto stmt = conn.prepare("SELECT text FROM legacy_transcript_lines WHERE meeting_id=?1 ORDER BY timestamp ASC");
    if (!stmt) return "";
    stmt->bind(1, meeting_id);
    std::string out;
    bool first = true;
    for (;;) {
        auto row = stmt->step();
        if (!row || !*row) break;
        // Skipped before the separator is added, so a NULL line leaves no double space.
        if (stmt->column_type(0) != SQLITE_TEXT) continue;
        if (!first) out += ' ';
        out += stmt->get_text(0);
        first = false;
    }
    return out;
}

// Counts lower-cased words split at white space alone, so punctuation stays attached: "budget,"
// and "budget" are two entries. Words with equal counts have no fixed order, so which of them make
// the cut at 20 may vary.
std::vector<std::string> transcript_keywords(const std::string& text) {
    auto lowered = text::lower_case(text);
    std::unordered_map<std::string, int> counts;
    std::string word;
    auto end_word = [&] {
        // The size is in UTF-8 bytes: "the" is dropped, while a two-letter Cyrillic word takes
        // four bytes and passes.
        if (word.size() >= 4 && !text::is_topic_stop_word(word)) ++counts[word];
        word.clear();
    };
    text::for_each_character(lowered, [&](UChar32 c, std::string_view piece) {
        if (c >= 0 && u_isUWhiteSpace(c)) end_word();
        else word += piece;
    });
    // The last word has no white space after it to end it.
    end_word();
    std::vector<std::pair<std::string, int>> ranked(counts.begin(), counts.end());
    std::sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    if (ranked.size() > 20) ranked.resize(20);
    std::vector<std::string> out;
    for (auto& [word, _] : ranked) out.push_back(std::move(word));
    return out;
}

// Returns without an event when the transcript is empty or the topics can't be queried; past that
// point "notes:linked" goes out even with zero links.
void auto_link_meetings_by_topic(db::Connection& conn, const std::string& meeting_id, lib::AppHandle& app) {
    auto text = read_meeting_transcript_text(conn, meeting_id);
    if (text.empty()) return;
    auto keywords = transcript_keywords(text);
    std::unordered_set<std::string> keyword_set(keywords.begin(), keywords.end());
    auto stmt = conn.prepare("SELECT meeting_id, topic FROM legacy_meeting_topics WHERE meeting_id != ?1");
    if (!stmt) return;
    stmt->bind(1, meeting_id);
    std::map<std::string, std::vector<std::string>> topics;
    for (;;) {
        auto row = stmt->step();
        if (!row || !*row) break;
        if (stmt->column_type(0) != SQLITE_TEXT || stmt->column_type(1) != SQLITE_TEXT) continue;
        // Keywords are lower case, so topics must be too. The whole topic is compared with single
        // words, so one containing a space never matches.
        topics[stmt->get_text(0)].push_back(text::lower_case(stmt->get_text(1)));
    }
    auto insert = conn.prepare(
        "INSERT OR IGNORE INTO legacy_meeting_links (id, source_meeting_id, target_meeting_id, strength, "
        "shared_topics, link_type, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
    std::uint64_t links = 0;
    auto now_ms = std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                std::chrono::system_clock::now().time_since_epoch())
                                                .count());
    for (const auto& [other, list] : topics) {
        Json shared = Json::array();
        for (const auto& topic : list)
            if (keyword_set.contains(topic)) shared.push_back(topic);
        // Three matches are the least that link. A failed prepare of the insert skips every
        // meeting here.
        if (shared.size() <= 2 || !insert) continue;
        // The share of this meeting's keywords that matched: 5 of 20 gives 0.25.
        double strength = static_cast<double>(shared.size()) / static_cast<double>(keywords.empty() ? 1 : keywords.size());
        (void)insert->reset();
        insert->bind_all(uuid_v4(), meeting_id, other, strength, dump_json(shared), "auto", now_ms);
        if (insert->run()) ++links;
    }
    app.emit("notes:linked", Json{{"meetingId", meeting_id}, {"linkCount", links}});
}

}  // namespace quorlen::transcription
