// Speaker turns onto transcript lines: short speakers dropped, one label per line, one summary per
// speaker, and the speakers of both meeting stores rewritten.
#include <algorithm>
#include <limits>
#include <unordered_map>

#include "core/log.h"
#include "core/time.h"
#include "core/uuid.h"
#include "db/db_state.h"
#include "diarization/diarization.h"
#include "storage/record_mirror.h"

namespace quorlen::diarization {

namespace {

// Used whenever the stored setting is missing, unreadable, malformed or out of range, so callers
// get a usable number and never an error.
constexpr std::uint32_t kDefaultMinClusterSeconds = 3;
// A transcript line carries a start time but no end, so it is taken to last this long: a line
// starting at 10000 covers 10000 to 13000.
constexpr std::int64_t kLineWindowMs = 3000;

// ASCII digits with at most one leading plus sign, within u32.
std::optional<std::uint32_t> parse_u32_text(std::string_view s) {
    // One plus is removed at most: "+5" gives 5, "++5" fails the digit test, and "+" alone ends up
    // empty and is refused.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
        // Checking after each digit keeps the value small enough that the next multiplication
        // cannot wrap the 64-bit sum, however long the text is.
        if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

// Shared by both stores: the SQL must take the meeting id as ?1 and select id, text and start in
// milliseconds, in that order. A failing step returns the error, not a partial list.
Result<std::vector<SpeakerLine>> read_lines(db::Connection& conn, std::string_view sql, const std::string& meeting_id) {
    auto stmt = QTRY(conn.prepare(sql));
    stmt.bind(1, meeting_id);
    std::vector<SpeakerLine> lines;
    for (;;) {
        bool row = QTRY(stmt.step());
        if (!row) break;
        // SQLite does not normally enforce column types, so a row with a NULL or an unexpected
        // type is skipped. It then gets no label, and the assignment does not touch it.
        if (stmt.column_type(0) != SQLITE_TEXT || stmt.column_type(1) != SQLITE_TEXT ||
            stmt.column_type(2) != SQLITE_INTEGER)
            continue;
        lines.push_back({stmt.get_text(0), stmt.get_text(1), stmt.get_int(2)});
    }
    return lines;
}

}  // namespace

// Accepts a JSON number or a JSON string holding one: 5 and "5" both give 5, while -5, 5.5 and
// 4294967296 give the default. Zero is accepted as it is.
std::uint32_t parse_min_cluster_size(const std::optional<std::string>& stored) {
    if (!stored) return kDefaultMinClusterSeconds;
    auto value = parse_json(*stored);
    if (!value) return kDefaultMinClusterSeconds;
    if (value->is_number_unsigned()) {
        auto u = value->get<std::uint64_t>();
        // The range is tested before the narrowing cast, which would turn 4294967296 into 0.
        return u <= std::numeric_limits<std::uint32_t>::max() ? static_cast<std::uint32_t>(u) : kDefaultMinClusterSeconds;
    }
    if (value->is_string()) return parse_u32_text(value->get<std::string>()).value_or(kDefaultMinClusterSeconds);
    return kDefaultMinClusterSeconds;
}

std::uint32_t min_cluster_size_setting(const lib::AppHandle& app) {
    auto* state = app.states().get<db::DbState>();
    if (!state) return kDefaultMinClusterSeconds;
    auto conn = state->conn.lock();
    if (!conn) return kDefaultMinClusterSeconds;
    auto stored = (*conn)->query_text("SELECT value FROM app_settings WHERE key = ?1", "speakers.minClusterSize");
    // This covers a failed query; a missing row arrives as an empty optional and gets its default
    // in parse_min_cluster_size.
    if (!stored) return kDefaultMinClusterSeconds;
    return parse_min_cluster_size(*stored);
}

// The total over all of a speaker's turns decides, not the length of one turn. With a threshold of
// 3000, turns of 1000, 1200 and 900 make 3100 and are all kept, while a speaker with a single turn
// of 2900 is dropped. A total equal to the threshold stays, and the order of segments is
// unchanged.
std::vector<DiarizationSegment> drop_short_speakers(const std::vector<DiarizationSegment>& segments,
                                                    std::int64_t threshold_ms) {
    // Wide sums: a worker may report times at the ends of the 64-bit range.
    std::unordered_map<std::string, __int128> totals;
    for (const auto& s : segments) totals[s.speaker_label] += static_cast<__int128>(s.end_ms) - s.start_ms;
    std::vector<DiarizationSegment> kept;
    for (const auto& s : segments)
        if (totals[s.speaker_label] >= threshold_ms) kept.push_back(s);
    return kept;
}

Result<std::vector<SpeakerLine>> read_current_lines(db::Connection& conn, const std::string& meeting_id) {
    return read_lines(conn, "SELECT id, text, start_ms FROM transcript_lines WHERE meeting_id = ?1 ORDER BY start_ms ASC",
                      meeting_id);
}

// The confirmation reads its lines here too and matches them to the stored segments afresh.
Result<std::vector<SpeakerLine>> read_legacy_lines(db::Connection& conn, const std::string& meeting_id) {
    return read_lines(conn,
                      "SELECT id, text, timestamp FROM legacy_transcript_lines WHERE meeting_id = ?1 "
                      "ORDER BY timestamp ASC",
                      meeting_id);
}

// Gives one entry per line in the same order, with an empty label where nothing overlaps. For a
// line at 10000, A from 9000 to 11000 overlaps by 1000 and B from 11000 to 14000 by 2000, so B
// wins. Segments compete singly: two overlaps of 900 by A lose to one of 1000 by B.
std::vector<LineLabel> assign_lines_to_labels(const std::vector<SpeakerLine>& lines,
                                              const std::vector<DiarizationSegment>& segments) {
    std::vector<LineLabel> out;
    out.reserve(lines.size());
    for (const auto& line : lines) {
        const __int128 window_end = static_cast<__int128>(line.start_ms) + kLineWindowMs;
        // Starting at zero means a segment that merely touches the window, or lies outside it and
        // gives a negative overlap, cannot win.
        __int128 best = 0;
        const DiarizationSegment* best_segment = nullptr;
        for (const auto& s : segments) {
            __int128 overlap = std::min<__int128>(s.end_ms, window_end) - std::max(s.start_ms, line.start_ms);
            // Strictly greater: of equal overlaps the segment reported first keeps the line.
            if (overlap > best) {
                best = overlap;
                best_segment = &s;
            }
        }
        out.push_back({line.id, best_segment ? best_segment->speaker_label : std::string()});
    }
    return out;
}

// Labels come out in order of first appearance: B, A, B gives B, A. build_cluster_summaries keeps
// the order it is given, and auto_assign_speakers numbers speakers by it.
std::vector<std::string> distinct_speaker_labels(const std::vector<DiarizationSegment>& segments) {
    std::vector<std::string> labels;
    // The views point into the segments, not into the result, whose strings may move as it grows.
    std::set<std::string_view> seen;
    for (const auto& s : segments)
        if (seen.insert(s.speaker_label).second) labels.push_back(s.speaker_label);
    return labels;
}

// Every label gets a cluster, even one with no lines. Labels should be distinct: a repeated one
// would add a second cluster that stays empty.
std::vector<DiarizationCluster> build_cluster_summaries(const std::vector<std::string>& labels,
                                                        const std::vector<LineLabel>& line_labels,
                                                        const std::vector<SpeakerLine>& lines) {
    std::unordered_map<std::string_view, const std::string*> text_of;
    for (const auto& line : lines) text_of.emplace(line.id, &line.text);
    std::unordered_map<std::string_view, std::size_t> index_of;
    std::vector<DiarizationCluster> clusters;
    clusters.reserve(labels.size());
    for (const auto& label : labels) {
        index_of.emplace(label, clusters.size());
        clusters.push_back({label, {}, {}, 0, std::nullopt});
    }
    for (const auto& ll : line_labels) {
        auto it = index_of.find(ll.label);
        // A line whose label is not listed, such as the empty label of an unmatched line, counts
        // towards no cluster.
        if (it == index_of.end()) continue;
        auto& cluster = clusters[it->second];
        cluster.line_ids.push_back(ll.line_id);
        // Only the first three lines are sampled. A missing text becomes an empty string instead
        // of being skipped, so each sample stays level with its id in line_ids.
        if (cluster.sample_lines.size() < 3) {
            auto text = text_of.find(ll.line_id);
            cluster.sample_lines.push_back(text == text_of.end() ? std::string() : *text->second);
        }
    }
    for (auto& c : clusters) c.total_lines = static_cast<std::uint32_t>(c.line_ids.size());
    return clusters;
}

namespace {

// Points every line of one store at its speaker; lines that no kept segment overlaps lose an id
// that would name a speaker row this pass has just deleted.
Status assign_store_lines(db::Connection& conn, std::string_view sql, const std::vector<SpeakerLine>& lines,
                          const std::vector<DiarizationSegment>& segments,
                          const std::unordered_map<std::string, std::string>& speaker_of) {
    auto stmt = QTRY(conn.prepare(sql));
    for (const auto& ll : assign_lines_to_labels(lines, segments)) {
        auto it = ll.label.empty() ? speaker_of.end() : speaker_of.find(ll.label);
        // SQLite refuses new bindings on a statement that is still mid-run, so it is reset before
        // each line.
        QCHECK(stmt.reset());
        if (it == speaker_of.end()) stmt.bind(1, nullptr);
        else stmt.bind(1, it->second);
        stmt.bind(2, ll.line_id);
        QTRY(stmt.run());
    }
    return {};
}

}  // namespace

// False means just that the meeting was found deleted. Lock and SQL failures are logged and still
// return true, so true does not prove that speakers were written. The segments must use the same
// labels as the clusters, since labels link lines to speakers.
bool auto_assign_speakers(const lib::AppHandle& app, const std::string& meeting_id,
                          const std::vector<DiarizationCluster>& clusters, const std::vector<SpeakerLine>& current,
                          const std::vector<SpeakerLine>& legacy, const std::vector<DiarizationSegment>& segments,
                          bool was_stored) {
    // Returning before the deletes leaves earlier speakers and the confirmed flag in place when a
    // run found nobody.
    if (clusters.empty()) return true;
    auto* state = app.states().get<db::DbState>();
    if (!state) return true;
    auto locked = state->conn.lock();
    if (!locked) {
        log::warn(kLogTarget, "auto_assign_speakers: could not lock DB connection: {}", locked.error());
        return true;
    }
    db::Connection& conn = **locked;
    const std::string now = now_rfc3339();
    bool deleted = false;
    // One transaction: a failing statement leaves the meeting's speakers and lines as they were.
    auto done = db::with_transaction(conn, [&](db::Connection& c) -> Status {
        // Asked inside the write: a delete either came before it, and nothing is written, or
        // comes after it and removes what it wrote.
        deleted = QTRY_CTX("deleted check: ", storage::meeting_deleted(c, meeting_id, was_stored));
        if (deleted) return {};
        // A failed query counts as no such meeting, and then only the legacy tables are written.
        auto exists_row = c.query_int("SELECT 1 FROM meetings WHERE id = ?1", meeting_id);
        const bool exists = exists_row && exists_row->has_value();
        // Each pass makes new ids, so rows of an earlier pass would otherwise remain beside the
        // new ones.
        QTRY_CTX("delete legacy_speakers: ", c.execute("DELETE FROM legacy_speakers WHERE meeting_id = ?1", meeting_id));
        if (exists) QTRY_CTX("delete speakers: ", c.execute("DELETE FROM speakers WHERE meeting_id = ?1", meeting_id));
        std::unordered_map<std::string, std::string> speaker_of;
        for (std::size_t i = 0; i < clusters.size(); ++i) {
            const auto& cluster = clusters[i];
            // One id serves both stores, so a line in either names the same speaker.
            const std::string id = uuid_v7();
            // Numbered by position from 1. The third cluster with the suggested name "Host" is
            // stored with label "Speaker 3" and name "Host"; without a suggestion both are
            // "Speaker 3".
            const std::string label = "Speaker " + std::to_string(i + 1);
            const std::string name = cluster.suggested_name.value_or(label);
            // Colours start over once there are more clusters than palette entries.
            const char* colour = SPEAKER_PALETTE[i % SPEAKER_PALETTE.size()];
            QTRY_CTX("legacy_speakers insert failed: ",
                     c.execute("INSERT INTO legacy_speakers (id, meeting_id, name, color) VALUES (?1, ?2, ?3, ?4)", id,
                               meeting_id, name, colour));
            if (exists)
                QTRY_CTX("speakers insert failed: ",
                         c.execute("INSERT INTO speakers (id, meeting_id, label, name, color, created_at, updated_at) "
                                   "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?6)",
                                   id, meeting_id, label, name, colour, now));
            speaker_of[cluster.label] = id;
        }
        if (exists && !current.empty())
            QCHECK_CTX("transcript_lines update: ",
                       assign_store_lines(c, "UPDATE transcript_lines SET speaker_id = ?1 WHERE id = ?2", current,
                                          segments, speaker_of));
        if (!legacy.empty())
            QCHECK_CTX("legacy_transcript_lines update: ",
                       assign_store_lines(c, "UPDATE legacy_transcript_lines SET speaker_id = ?1 WHERE id = ?2", legacy,
                                          segments, speaker_of));
        // The automatic pass sets this flag as well, without any user confirmation;
        // diarization_has_run reads it.
        QTRY_CTX("confirmed flag: ",
                 c.execute("INSERT OR REPLACE INTO legacy_meetings_diarization_confirmed (meeting_id, confirmed) "
                           "VALUES (?1, 1)",
                           meeting_id));
        return {};
    });
    if (!done) log::warn(kLogTarget, "auto_assign_speakers: {}", done.error());
    if (deleted) log::info(kLogTarget, "auto_assign_speakers: meeting {} was deleted; its speakers are dropped", meeting_id);
    return !deleted;
}

Json cluster_to_json(const DiarizationCluster& cluster) {
    Json j = Json::object();
    j["label"] = cluster.label;
    j["sampleLines"] = cluster.sample_lines;
    j["lineIds"] = cluster.line_ids;
    j["totalLines"] = cluster.total_lines;
    // The key is left out, not set to null, when there is no suggestion.
    if (cluster.suggested_name) j["suggestedName"] = *cluster.suggested_name;
    return j;
}

Status emit_diarization_complete(const lib::AppHandle& app, const std::string& meeting_id,
                                 const std::vector<DiarizationCluster>& clusters) {
    Json list = Json::array();
    for (const auto& c : clusters) list.push_back(cluster_to_json(c));
    // A standard exception from building or emitting the payload becomes an error status for the
    // caller.
    try {
        app.emit("diarization:complete", Json{{"meetingId", meeting_id}, {"clusters", std::move(list)}});
    } catch (const std::exception& e) {
        return fail(e.what());
    }
    return {};
}

}  // namespace quorlen::diarization
