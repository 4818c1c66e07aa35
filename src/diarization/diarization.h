#pragma once
// Speaker diarization: the records a run shares, the worker run, the mapping of speaker turns onto
// transcript lines, the voiceprint store and the user's confirmation of names.
#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/guarded.h"
#include "core/json.h"
#include "core/result.h"
#include "db/sqlite.h"
#include "lib/command.h"

namespace quorlen::diarization {

namespace fs = std::filesystem;

inline constexpr const char* kLogTarget = "quorlen_desktop_lib::diarization";

struct ClusterEmbedding {
    std::vector<float> embedding;
    std::uint32_t embedding_dim = 0;
};
using ClusterMap = std::map<std::string, ClusterEmbedding>;

struct DiarizationSegment {
    std::string speaker_label;
    std::int64_t start_ms = 0;
    std::int64_t end_ms = 0;
};

struct DiarizationState {
    Guarded<std::set<std::string>> running;
    Guarded<std::map<std::string, ClusterMap>> clusters;
};

struct SpeakerLine {
    std::string id;
    std::string text;
    std::int64_t start_ms = 0;
};

struct LineLabel {
    std::string line_id;
    std::string label;  // empty: no segment overlaps the line
};

struct DiarizationCluster {
    std::string label;
    std::vector<std::string> sample_lines;
    std::vector<std::string> line_ids;
    std::uint32_t total_lines = 0;
    std::optional<std::string> suggested_name;
};

inline constexpr std::array<const char*, 8> SPEAKER_PALETTE = {"#705278", "#9B7DAA", "#AD97B1", "#83658B",
                                                                "#4A3351", "#701974", "#B36BB8", "#C7B9C9"};

// ---- Where the worker and its models are looked for (fresh on every call).
std::optional<fs::path> diarization_embedding_model_path();
std::optional<fs::path> diarization_segmentation_model_path();
std::optional<fs::path> diarize_script_path();
bool diarization_is_available();

// ---- The worker's output document.
// One segment of a "complete" document, or nullopt when a key is missing or ill-typed.
std::optional<DiarizationSegment> parse_segment(const Json& value);
// The valid entries of a "complete" document's clusters array, by label (a later one replaces).
ClusterMap parse_clusters(const Json& clusters);

// ---- Speaker assignment.
std::uint32_t min_cluster_size_setting(const lib::AppHandle& app);
// The stored JSON text of speakers.minClusterSize (nullopt: no row) as seconds; 3 when unusable.
std::uint32_t parse_min_cluster_size(const std::optional<std::string>& stored);
std::vector<DiarizationSegment> drop_short_speakers(const std::vector<DiarizationSegment>& segments,
                                                    std::int64_t threshold_ms);
// The meeting's lines of one store in time order; unreadable rows are left out.
Result<std::vector<SpeakerLine>> read_current_lines(db::Connection& conn, const std::string& meeting_id);
Result<std::vector<SpeakerLine>> read_legacy_lines(db::Connection& conn, const std::string& meeting_id);
std::vector<LineLabel> assign_lines_to_labels(const std::vector<SpeakerLine>& lines,
                                              const std::vector<DiarizationSegment>& segments);
std::vector<std::string> distinct_speaker_labels(const std::vector<DiarizationSegment>& segments);
std::vector<DiarizationCluster> build_cluster_summaries(const std::vector<std::string>& labels,
                                                        const std::vector<LineLabel>& line_labels,
                                                        const std::vector<SpeakerLine>& lines);
// Rewrites the meeting's speakers in both stores in one transaction; logs and keeps the meeting as
// it was when anything fails. Writes nothing for a meeting deleted since the run began (the
// records mark it deleted, or the store, which held it then (`was_stored`), no longer does), and
// then answers false.
bool auto_assign_speakers(const lib::AppHandle& app, const std::string& meeting_id,
                          const std::vector<DiarizationCluster>& clusters, const std::vector<SpeakerLine>& current,
                          const std::vector<SpeakerLine>& legacy, const std::vector<DiarizationSegment>& segments,
                          bool was_stored = false);
Json cluster_to_json(const DiarizationCluster& cluster);
Status emit_diarization_complete(const lib::AppHandle& app, const std::string& meeting_id,
                                 const std::vector<DiarizationCluster>& clusters);

// ---- Voiceprints.
struct ClusterVoiceprint {
    std::string label;
    std::vector<float> embedding;
    std::uint32_t embedding_dim = 0;
};
struct VoiceprintMatch {
    std::string cluster_label;
    std::string stored_label;
    float score = 0;
};
struct ConfirmedVoiceprint {
    std::string label;
    std::vector<float> embedding;
    std::uint32_t embedding_dim = 0;
};
inline constexpr float kVoiceprintThreshold = 0.75f;

void remember_cluster_embeddings(DiarizationState& state, const std::string& meeting_id, const Json& clusters);
bool remember_known_speakers_enabled(const lib::AppHandle& app);
bool parse_remember_known_speakers(const std::optional<std::string>& stored);
void prelabel_clusters(const lib::AppHandle& app, const std::string& meeting_id,
                       std::vector<DiarizationCluster>& clusters);
Result<std::vector<VoiceprintMatch>> match_voiceprints(db::Connection& conn, const std::vector<ClusterVoiceprint>& clusters);
std::optional<ClusterMap> take_meeting_clusters(DiarizationState& state, const std::string& meeting_id);
std::vector<ConfirmedVoiceprint> collect_confirmed_voiceprints(
    const std::vector<std::pair<std::string, std::string>>& confirmed, const ClusterMap& taken);
Result<std::size_t> persist_voiceprints(db::Connection& conn, const std::vector<ConfirmedVoiceprint>& voiceprints);
void remember_confirmed_speakers(const lib::AppHandle& app, DiarizationState& state, const std::string& meeting_id,
                                 const std::vector<std::pair<std::string, std::string>>& confirmed);
std::string embedding_blob(const std::vector<float>& embedding);

// ---- The run.
// A meeting id that can name a file of the recordings folder.
bool is_plain_file_stem(std::string_view id);
Status run_diarization(const lib::AppHandle& app, const std::string& meeting_id, std::optional<std::uint32_t> speakers);
// Accepts the run (refusing a meeting already running) and starts its thread.
Status start_diarization(const lib::AppHandle& app, const std::string& meeting_id,
                         std::optional<std::uint32_t> speakers);
// The program's own identification of a transcribed meeting's speakers, on the calling thread and
// told to the pages as a run they asked for is ("diarization:started", then "diarization:complete"
// or "diarization:error"). Without the worker or its models it ends at once without a word, as
// does a meeting whose run is already under way (that run serves). Stopped: the program's end cut
// the run short, so it is owed again.
enum class OwedSpeakers { Ran, Skipped, Stopped };
OwedSpeakers identify_speakers_now(const lib::AppHandle& app, const std::string& meeting_id);

// ---- Confirmation and queries.
Result<Json> diarization_confirm(const lib::AppHandle& app, const std::string& meeting_id, const Json& assignments);
Result<Json> diarization_get_segments(db::Connection& conn, const std::string& meeting_id);
bool diarization_has_run(db::Connection& conn, const std::string& meeting_id);

void manage_states(lib::ManagedStates& states);
// Start-up: registers DiarizationState, loads the voice presets and connects them to the router.
void setup_diarization(lib::AppHandle& app);
void register_commands(lib::CommandRegistry& registry);

}  // namespace quorlen::diarization
