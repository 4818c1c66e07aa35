// The voiceprint store: cluster voices kept per run, matched against the remembered speakers and
// stored under the names the user confirms.
#include <cfloat>
#include <cmath>
#include <cstring>

#include "core/log.h"
#include "core/uuid.h"
#include "db/db_state.h"
#include "diarization/diarization.h"

namespace quorlen::diarization {

namespace {

// One usable row of speaker_embeddings. embedding_dim is the column's own value, kept apart from
// embedding.size() because matching checks both.
struct StoredVoiceprint {
    std::string label;
    std::vector<float> embedding;
    std::int64_t embedding_dim = 0;
    std::int64_t last_seen_at = 0;
};

// Reads four bytes per float, lowest byte first, whatever the machine's byte order: 00 00 80 3f
// gives 0x3f800000, which is 1.0. The division drops one to three trailing bytes, so
// match_voiceprints refuses such blobs beforehand.
std::vector<float> floats_of_blob(const std::vector<unsigned char>& blob) {
    std::vector<float> out(blob.size() / 4);
    for (std::size_t i = 0; i < out.size(); ++i) {
        std::uint32_t bits = static_cast<std::uint32_t>(blob[4 * i]) | static_cast<std::uint32_t>(blob[4 * i + 1]) << 8 |
                             static_cast<std::uint32_t>(blob[4 * i + 2]) << 16 |
                             static_cast<std::uint32_t>(blob[4 * i + 3]) << 24;
        // memcpy moves the bit pattern unchanged; a numeric cast would convert the integer's value
        // instead.
        std::memcpy(&out[i], &bits, 4);
    }
    return out;
}

}  // namespace

// The inverse of floats_of_blob: 1.0 is written as 00 00 80 3f. The two must keep the same byte
// order, or stored voices would no longer match.
std::string embedding_blob(const std::vector<float>& embedding) {
    std::string blob(embedding.size() * 4, '\0');
    for (std::size_t i = 0; i < embedding.size(); ++i) {
        std::uint32_t bits;
        std::memcpy(&bits, &embedding[i], 4);
        for (int b = 0; b < 4; ++b) blob[4 * i + b] = static_cast<char>((bits >> (8 * b)) & 0xff);
    }
    return blob;
}

void remember_cluster_embeddings(DiarizationState& state, const std::string& meeting_id, const Json& clusters) {
    // Parsed before the lock is taken, so the lock covers only the assignment. That assignment
    // replaces the meeting's whole map and does not merge it with an earlier run.
    auto map = parse_clusters(clusters);
    // An empty map never erases what an earlier run left.
    if (map.empty()) return;
    auto locked = state.clusters.lock();
    if (!locked) return;
    (**locked)[meeting_id] = std::move(map);
}

// Remembering is on unless it is clearly switched off, by JSON false or the JSON string "false".
// An unset value, text that does not parse, null and numbers all mean true, so a stored 0 leaves
// it on.
bool parse_remember_known_speakers(const std::optional<std::string>& stored) {
    if (!stored) return true;
    auto value = parse_json(*stored);
    if (!value) return true;
    if (value->is_boolean()) return value->get<bool>();
    if (value->is_string()) return value->get<std::string>() != "false";
    return true;
}

// Takes the database lock itself, so the caller must not already hold it. A failure to reach or
// read the setting counts as enabled.
bool remember_known_speakers_enabled(const lib::AppHandle& app) {
    auto* state = app.states().get<db::DbState>();
    if (!state) return true;
    auto conn = state->conn.lock();
    if (!conn) return true;
    auto stored = (*conn)->query_text("SELECT value FROM app_settings WHERE key = ?1", "speakers.rememberKnownSpeakers");
    if (!stored) return true;
    return parse_remember_known_speakers(*stored);
}

// Gives each cluster at most one stored speaker, the best one at or above the threshold. Clusters
// are judged independently, so two of them can get the same stored label. The score is a plain dot
// product, which equals cosine similarity only when both vectors have length one; nothing is
// normalised here.
Result<std::vector<VoiceprintMatch>> match_voiceprints(db::Connection& conn, const std::vector<ClusterVoiceprint>& clusters) {
    auto stmt = QTRY(conn.prepare("SELECT label, embedding, embedding_dim, last_seen_at FROM speaker_embeddings"));
    std::vector<StoredVoiceprint> stored;
    for (;;) {
        auto row = stmt.step();
        if (!row || !*row) break;
        // A row with an unexpected column type is passed over, so one odd row does not stop the
        // lookup for the others.
        if (stmt.column_type(0) != SQLITE_TEXT || stmt.column_type(1) != SQLITE_BLOB ||
            stmt.column_type(2) != SQLITE_INTEGER || stmt.column_type(3) != SQLITE_INTEGER)
            continue;
        auto blob = stmt.get_blob(1);
        if (blob.size() % 4 != 0) continue;
        stored.push_back({stmt.get_text(0), floats_of_blob(blob), stmt.get_int(2), stmt.get_int(3)});
    }
    std::vector<VoiceprintMatch> matches;
    for (const auto& c : clusters) {
        const StoredVoiceprint* best = nullptr;
        float best_score = 0;
        for (const auto& s : stored) {
            // Vectors of different sizes cannot be compared, and the size check also keeps
            // s.embedding[i] in range in the loop below.
            if (s.embedding_dim != static_cast<std::int64_t>(c.embedding_dim) || s.embedding.size() != c.embedding.size() ||
                c.embedding.empty())
                continue;
            float score = 0;
            for (std::size_t i = 0; i < c.embedding.size(); ++i) score += c.embedding[i] * s.embedding[i];
            if (score < kVoiceprintThreshold) continue;
            // When two stored voices score the same, the one seen last wins: with equal scores and
            // last_seen_at values of 100 and 200, the second is taken whichever row comes first.
            const bool tie = best && std::fabs(score - best_score) < FLT_EPSILON;
            if (!best || score > best_score || (tie && s.last_seen_at > best->last_seen_at)) {
                // Pointing into `stored` is possible because the vector no longer grows once
                // matching starts.
                best = &s;
                best_score = score;
            }
        }
        if (best) matches.push_back({c.label, best->label, best_score});
    }
    return matches;
}

// Fills in suggested_name where a remembered voice matches. This is best effort: when a step
// fails, the clusters stay as they came and the caller gets no error.
void prelabel_clusters(const lib::AppHandle& app, const std::string& meeting_id,
                       std::vector<DiarizationCluster>& clusters) {
    auto* diar = app.states().get<DiarizationState>();
    if (!diar) return;
    ClusterMap copy;
    {
        auto locked = diar->clusters.lock();
        if (!locked) return;
        auto it = (*locked)->find(meeting_id);
        if (it == (*locked)->end()) return;
        // Copied so that the cluster lock is released before the database lock is taken; the two
        // are not held together here.
        copy = it->second;
    }
    std::vector<ClusterVoiceprint> voices;
    for (const auto& c : clusters) {
        // A cluster without a kept embedding is left out of the lookup and gets no suggestion.
        auto it = copy.find(c.label);
        if (it != copy.end()) voices.push_back({c.label, it->second.embedding, it->second.embedding_dim});
    }
    if (voices.empty()) return;
    auto* db_state = app.states().get<db::DbState>();
    if (!db_state) return;
    auto conn = db_state->conn.lock();
    if (!conn) {
        log::warn(kLogTarget, "voiceprint lookup: could not lock quorlen.db connection: {}", conn.error());
        return;
    }
    auto matches = match_voiceprints(**conn, voices);
    if (!matches) {
        log::warn(kLogTarget, "voiceprint lookup failed for meeting {}: {}", meeting_id, matches.error());
        return;
    }
    std::map<std::string, std::string> names;
    for (const auto& m : *matches) names[m.cluster_label] = m.stored_label;
    if (!names.empty())
        log::info(kLogTarget, "voiceprint lookup: pre-labelled {} cluster(s) for meeting {}", names.size(), meeting_id);
    for (auto& c : clusters)
        if (auto it = names.find(c.label); it != names.end()) c.suggested_name = it->second;
}

// Removes the meeting's clusters while handing them over, so a second call gives nullopt until a
// new run stores some. A failed lock also gives nullopt, but leaves the entry in place.
std::optional<ClusterMap> take_meeting_clusters(DiarizationState& state, const std::string& meeting_id) {
    auto locked = state.clusters.lock();
    if (!locked) return std::nullopt;
    auto node = (*locked)->extract(meeting_id);
    if (node.empty()) return std::nullopt;
    return std::move(node.mapped());
}

// Each confirmed pair is a cluster label and the name given to it. Pairs with an empty name or a
// label not in `taken` are dropped. The name becomes the stored label, so later matches suggest
// it.
std::vector<ConfirmedVoiceprint> collect_confirmed_voiceprints(
    const std::vector<std::pair<std::string, std::string>>& confirmed, const ClusterMap& taken) {
    std::vector<ConfirmedVoiceprint> out;
    for (const auto& [label, name] : confirmed) {
        if (name.empty()) continue;
        auto it = taken.find(label);
        if (it == taken.end()) continue;
        out.push_back({name, it->second.embedding, it->second.embedding_dim});
    }
    return out;
}

Result<std::size_t> persist_voiceprints(db::Connection& conn, const std::vector<ConfirmedVoiceprint>& voiceprints) {
    // All or nothing: a failing upsert leaves the store as it was before the confirmation.
    auto written = db::with_transaction(conn, [&](db::Connection& c) -> Result<std::size_t> {
        // The label identifies a speaker. For a known one, the new embedding replaces the old
        // without averaging, while id and created_at stay as first written.
        auto stmt = QTRY(c.prepare(
            "INSERT INTO speaker_embeddings (id, label, embedding, embedding_dim, created_at, last_seen_at) "
            "VALUES (?1, ?2, ?3, ?4, unixepoch(), unixepoch()) "
            "ON CONFLICT(label) DO UPDATE SET embedding = excluded.embedding, "
            "embedding_dim = excluded.embedding_dim, last_seen_at = unixepoch()"));
        for (const auto& v : voiceprints) {
            // The statement is prepared once and reset before each new set of values.
            QCHECK(stmt.reset());
            // A named local, so the bytes behind the pointer given to bind_blob still exist when
            // the statement runs.
            auto blob = embedding_blob(v.embedding);
            stmt.bind(1, uuid_v7()).bind(2, v.label).bind_blob(3, blob.data(), blob.size());
            stmt.bind(4, static_cast<std::int64_t>(v.embedding_dim));
            QTRY(stmt.run());
        }
        return voiceprints.size();
    });
    if (!written) return fail("persist_voiceprints upsert: " + written.error());
    return written;
}

void remember_confirmed_speakers(const lib::AppHandle& app, DiarizationState& state, const std::string& meeting_id,
                                 const std::vector<std::pair<std::string, std::string>>& confirmed) {
    // Taken before the setting is checked, so the meeting's voices leave memory even when
    // remembering is off. They are also gone if the write below fails.
    auto taken = take_meeting_clusters(state, meeting_id);
    const bool remember = remember_known_speakers_enabled(app);
    if (!taken || !remember) return;
    auto voiceprints = collect_confirmed_voiceprints(confirmed, *taken);
    if (voiceprints.empty()) return;
    auto* db_state = app.states().get<db::DbState>();
    if (!db_state) {
        log::warn(kLogTarget, "voiceprint persist: quorlen.db DbState not registered; skipping");
        return;
    }
    auto conn = db_state->conn.lock();
    if (!conn) {
        log::warn(kLogTarget, "voiceprint persist: could not lock quorlen.db connection: {}", conn.error());
        return;
    }
    auto written = persist_voiceprints(**conn, voiceprints);
    if (written)
        log::info(kLogTarget, "voiceprint persist: wrote {} voiceprint(s) for meeting {}", *written, meeting_id);
    else
        log::warn(kLogTarget, "voiceprint persist failed for meeting {}: {}", meeting_id, written.error());
}

}  // namespace quorlen::diarization
