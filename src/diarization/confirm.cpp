// The user's confirmation of who each speaker is, and the two queries on a meeting's diarization.
#include <algorithm>
#include <set>

#include "core/log.h"
#include "core/utf8.h"
#include "core/uuid.h"
#include "db/db_state.h"
#include "diarization/diarization.h"
#include "storage/record_mirror.h"

namespace quorlen::diarization {

namespace {

std::string string_field(const Json& obj, const char* key) {
    if (!obj.is_object()) return {};
    auto it = obj.find(key);
    return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

Result<std::vector<DiarizationSegment>> read_stored_segments(db::Connection& conn, const std::string& meeting_id) {
    auto stmt = QTRY(conn.prepare(
        "SELECT speaker_label, start_ms, end_ms FROM legacy_diarization_segments WHERE meeting_id = ?1"));
    stmt.bind(1, meeting_id);
    std::vector<DiarizationSegment> out;
    for (;;) {
        bool row = QTRY(stmt.step());
        if (!row) break;
        if (stmt.column_type(0) != SQLITE_TEXT || stmt.column_type(1) != SQLITE_INTEGER ||
            stmt.column_type(2) != SQLITE_INTEGER)
            continue;
        out.push_back({stmt.get_text(0), stmt.get_int(1), stmt.get_int(2)});
    }
    return out;
}

struct NamedSpeaker {
    std::string id, name, colour;
};
// In the order the confirmation named them.
using NamedSpeakers = std::vector<NamedSpeaker>;

const NamedSpeaker* find_named(const NamedSpeakers& named, const std::string& id) {
    auto it = std::find_if(named.begin(), named.end(), [&](const NamedSpeaker& n) { return n.id == id; });
    return it == named.end() ? nullptr : &*it;
}

// Each identification replaces the meeting's speakers with its own, and a confirmation may
// point a voice's lines at another speaker than the one the run made for it. Once the voices
// are named, a speaker that no line names stands for no voice of this meeting any more.
Status drop_voiceless_speakers(db::Connection& conn, const std::string& meeting_id, const NamedSpeakers& named) {
    auto stmt = QTRY(conn.prepare(
        "SELECT s.id FROM legacy_speakers s WHERE s.meeting_id = ?1 AND NOT EXISTS "
        "(SELECT 1 FROM legacy_transcript_lines l WHERE l.meeting_id = ?1 AND l.speaker_id = s.id)"));
    stmt.bind(1, meeting_id);
    std::vector<std::string> gone;
    while (QTRY(stmt.step()))
        if (stmt.column_type(0) == SQLITE_TEXT && !find_named(named, stmt.get_text(0))) gone.push_back(stmt.get_text(0));
    for (const auto& id : gone) QTRY(conn.execute("DELETE FROM legacy_speakers WHERE id = ?1", id));
    return {};
}

// The participant list names each speaker once, as the confirmation named it. Entries that
// stand for a speaker (those with an id) follow the speakers: when names were given, an entry
// whose speaker an earlier identification replaced goes. Entries without an id stay.
Status list_named_speakers(db::Connection& conn, const std::string& meeting_id, Json& participants,
                           const NamedSpeakers& named) {
    auto speaker_id = [](const Json& p) -> std::string {
        if (!p.is_object()) return {};
        auto it = p.find("id");
        return it != p.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    Json kept = Json::array();
    std::set<std::string> listed;
    for (auto& p : participants) {
        const std::string id = speaker_id(p);
        if (!id.empty()) {
            if (listed.contains(id)) continue;
            if (const auto* n = find_named(named, id)) {
                p["name"] = n->name;
                p["color"] = n->colour;
            } else if (!named.empty() &&
                       !QTRY(conn.query_int("SELECT 1 FROM legacy_speakers WHERE id = ?1 AND meeting_id = ?2", id,
                                            meeting_id))) {
                continue;
            }
            listed.insert(id);
        }
        kept.push_back(std::move(p));
    }
    for (const auto& n : named)
        if (listed.insert(n.id).second) kept.push_back(Json{{"id", n.id}, {"name", n.name}, {"color", n.colour}});
    participants = std::move(kept);
    return {};
}

struct ConfirmOutcome {
    std::int64_t updated = 0;
    std::vector<std::pair<std::string, std::string>> applied;
};

Result<ConfirmOutcome> confirm_in_db(db::Connection& conn, const std::string& meeting_id, const Json& assignments) {
    // The participant list; a value that is not an array is someone else's data and is left alone.
    std::optional<Json> participants = Json::array();
    if (auto stored = conn.query_text("SELECT COALESCE(participants, '[]') FROM legacy_meetings WHERE id = ?1",
                                      meeting_id);
        stored && *stored) {
        auto parsed = parse_json(**stored);
        if (parsed && parsed->is_array()) {
            participants = std::move(*parsed);
        } else {
            log::warn(kLogTarget, "diarization_confirm: participants of meeting {} is not a JSON array; left unchanged",
                      meeting_id);
            participants.reset();
        }
    }
    auto segments = QTRY(read_stored_segments(conn, meeting_id));
    auto lines = QTRY(read_legacy_lines(conn, meeting_id));

    const auto line_labels = assign_lines_to_labels(lines, segments);
    // The speaker a label's lines already have (the automatic assignment's "Speaker N"): naming
    // the label renames that speaker instead of adding one beside it.
    auto current_speaker = [&](const std::string& label) -> Result<std::string> {
        auto stmt = QTRY(conn.prepare("SELECT l.speaker_id FROM legacy_transcript_lines l JOIN legacy_speakers s "
                                      "ON s.id = l.speaker_id AND s.meeting_id = ?2 WHERE l.id = ?1"));
        for (const auto& ll : line_labels) {
            if (ll.label != label) continue;
            QCHECK(stmt.reset());
            stmt.bind_all(ll.line_id, meeting_id);
            if (QTRY(stmt.step())) return stmt.get_text(0);
        }
        return std::string();
    };

    ConfirmOutcome outcome;
    std::map<std::string, std::string> speaker_of;
    NamedSpeakers named;
    auto insert = QTRY(conn.prepare("INSERT OR REPLACE INTO legacy_speakers (id, meeting_id, name, color) VALUES (?1, ?2, ?3, ?4)"));
    const auto& items = assignments.is_array() ? assignments : Json::array();
    for (std::size_t k = 0; k < items.size(); ++k) {
        const Json& item = items[k];
        const std::string label = string_field(item, "label");
        const std::string name = std::string(trim_unicode_white_space(string_field(item, "newName")));
        if (label.empty() || name.empty()) continue;
        const char* colour = SPEAKER_PALETTE[k % SPEAKER_PALETTE.size()];
        std::string id = string_field(item, "participantId");
        if (!id.empty()) {
            // An id of another meeting's speaker is never taken over: that row stays with its meeting.
            auto owner = QTRY(conn.query_int("SELECT 1 FROM legacy_speakers WHERE id = ?1 AND meeting_id IS NOT ?2", id,
                                             meeting_id));
            if (owner) id.clear();
        }
        if (id.empty()) {
            id = QTRY(current_speaker(label));
            // A speaker that an earlier label of this confirmation renamed is not renamed again.
            for (const auto& [other, taken] : speaker_of)
                if (taken == id && other != label) id.clear();
        }
        if (id.empty()) id = uuid_v4();
        QCHECK(insert.reset());
        insert.bind_all(id, meeting_id, name, colour);
        QTRY(insert.run());
        speaker_of[label] = id;
        auto same = std::find_if(named.begin(), named.end(), [&](const NamedSpeaker& n) { return n.id == id; });
        if (same != named.end()) *same = {id, name, colour};
        else named.push_back({id, name, colour});
        outcome.applied.emplace_back(label, name);
    }
    auto update = QTRY(conn.prepare("UPDATE legacy_transcript_lines SET speaker_id = ?1 WHERE id = ?2"));
    for (const auto& ll : line_labels) {
        if (ll.label.empty()) continue;
        auto it = speaker_of.find(ll.label);
        if (it == speaker_of.end()) continue;
        QCHECK(update.reset());
        update.bind_all(it->second, ll.line_id);
        QTRY(update.run());
        ++outcome.updated;
    }
    if (!named.empty()) QCHECK(drop_voiceless_speakers(conn, meeting_id, named));
    if (participants) {
        QCHECK(list_named_speakers(conn, meeting_id, *participants, named));
        QTRY(conn.execute("UPDATE legacy_meetings SET participants = ?1 WHERE id = ?2",
                          dump_json(sorted_json(*participants)), meeting_id));
    }
    QTRY(conn.execute(
        "INSERT OR REPLACE INTO legacy_meetings_diarization_confirmed (meeting_id, confirmed) VALUES (?1, 1)", meeting_id));
    return outcome;
}

}  // namespace

Result<Json> diarization_confirm(const lib::AppHandle& app, const std::string& meeting_id, const Json& assignments) {
    auto* db_state = app.states().get<db::DbState>();
    auto* diar = app.states().get<DiarizationState>();
    if (!db_state) return fail("quorlen.db DbState not registered");
    ConfirmOutcome outcome;
    {
        auto conn = QTRY(db_state->conn.lock());
        // One transaction: a failing statement leaves the meeting as it was before the confirmation.
        outcome = QTRY(db::with_transaction(*conn, [&](db::Connection& c) -> Result<ConfirmOutcome> {
            // A page still showing a meeting deleted elsewhere names no speakers of it, and no voices.
            if (QTRY(storage::meeting_deleted(c, meeting_id, /*was_stored=*/false)))
                return fail("This meeting was deleted, so its speakers were not saved.");
            return confirm_in_db(c, meeting_id, assignments);
        }));
    }
    // The meeting records and the memory's text carry the names too.
    if (!outcome.applied.empty()) {
        lib::AppHandle handle = app;
        // Lines first: a records speaker is removed only once no records line names it.
        storage::hand_on_store_lines(handle, meeting_id);
        storage::hand_on_store_speakers(handle, meeting_id);
    }
    if (diar) remember_confirmed_speakers(app, *diar, meeting_id, outcome.applied);
    return Json{{"success", true}, {"updated", outcome.updated}};
}

Result<Json> diarization_get_segments(db::Connection& conn, const std::string& meeting_id) {
    auto stmt = QTRY(conn.prepare(
        "SELECT speaker_label, COUNT(*) as cnt FROM legacy_diarization_segments WHERE meeting_id = ?1 "
        "GROUP BY speaker_label ORDER BY speaker_label"));
    stmt.bind(1, meeting_id);
    Json out = Json::array();
    for (;;) {
        auto row = stmt.step();
        if (!row) return fail(row.error());
        if (!*row) break;
        if (stmt.column_type(0) != SQLITE_TEXT) continue;
        out.push_back(Json{{"label", stmt.get_text(0)}, {"totalLines", stmt.get_int(1)}});
    }
    return out;
}

bool diarization_has_run(db::Connection& conn, const std::string& meeting_id) {
    auto value = conn.query_int("SELECT confirmed FROM legacy_meetings_diarization_confirmed WHERE meeting_id = ?1",
                                meeting_id);
    return value && *value && **value > 0;
}

}  // namespace quorlen::diarization
