// Where the diarization worker and its two models are found, and the worker's output records.
#include <cmath>
#include <limits>

#include "diarization/diarization.h"
#include "platform/paths.h"
#include "recording/tools.h"

namespace quorlen::diarization {

namespace {

// The roaming and the local application-data folders are one folder on Linux ($XDG_DATA_HOME),
// so the first two places of the search are the same.
std::optional<fs::path> first_existing(std::initializer_list<const char*> app_parts, const char* home_relative) {
    // A missing data root and a file that isn't there are treated alike: both fall through to the
    // copy under the home folder, so a file in the application's own folder wins when both exist.
    if (auto data = platform::data_root()) {
        fs::path p = *data / platform::kAppIdentifier;
        for (const char* part : app_parts) p /= part;
        if (recording::path_exists(p)) return p;
    }
    if (auto home = platform::home_dir()) {
        fs::path p = *home / home_relative;
        if (recording::path_exists(p)) return p;
    }
    // Neither place has the file. The caller decides what that means: run_diarization turns it
    // into an error naming the missing piece, diarization_is_available into false.
    return std::nullopt;
}

}  // namespace

std::optional<fs::path> diarization_embedding_model_path() {
    return first_existing({"models", "embedding.onnx"}, "Hesmara/native/diarization/models/embedding.onnx");
}

std::optional<fs::path> diarization_segmentation_model_path() {
    return first_existing({"models", "segmentation.onnx"}, "Hesmara/native/diarization/models/segmentation/model.onnx");
}

std::optional<fs::path> diarize_script_path() {
    return first_existing({"native", "diarization", "diarize.js"}, "Hesmara/native/diarization/diarize.js");
}

bool diarization_is_available() {
    // All three files are needed, since the worker is started with both model paths on its command
    // line. The answer holds only for this moment, so run_diarization looks each path up again.
    return diarization_embedding_model_path() && diarization_segmentation_model_path() && diarize_script_path();
}

namespace {

// A whole number within the signed 64-bit range; a number written with a fraction is not one.
std::optional<std::int64_t> whole_i64(const Json& v) {
    // The unsigned case comes first because is_number_integer is also true for unsigned values,
    // and reading a large one as signed would turn it negative. For example, 9223372036854775808
    // is one above the signed maximum and gives nullopt.
    if (v.is_number_unsigned()) {
        auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (v.is_number_integer()) return v.get<std::int64_t>();
    return std::nullopt;
}

}  // namespace

std::optional<DiarizationSegment> parse_segment(const Json& value) {
    if (!value.is_object()) return std::nullopt;
    auto start = value.find("startMs");
    auto end = value.find("endMs");
    auto label = value.find("speakerLabel");
    // The label's type is tested here because get would throw on anything but a string; the two
    // times are tested by whole_i64 below.
    if (start == value.end() || end == value.end() || label == value.end() || !label->is_string()) return std::nullopt;
    auto s = whole_i64(*start);
    auto e = whole_i64(*end);
    if (!s || !e) return std::nullopt;
    return DiarizationSegment{label->get<std::string>(), *s, *e};
}

ClusterMap parse_clusters(const Json& clusters) {
    ClusterMap out;
    if (!clusters.is_array()) return out;
    for (const auto& entry : clusters) {
        if (!entry.is_object()) continue;
        auto label = entry.find("speakerLabel");
        auto embedding = entry.find("embedding");
        auto dim = entry.find("embeddingDim");
        if (label == entry.end() || !label->is_string()) continue;
        if (embedding == entry.end() || !embedding->is_array()) continue;
        // A missing embeddingDim becomes nullopt, so it is dropped by the same test as an
        // ill-typed one. Negative values must go here, before the cast to unsigned below.
        auto declared = dim == entry.end() ? std::nullopt : whole_i64(*dim);
        if (!declared || *declared < 0) continue;
        ClusterEmbedding cluster;
        for (const auto& x : *embedding)
            if (x.is_number()) cluster.embedding.push_back(static_cast<float>(x.get<double>()));
        // Entries that aren't numbers were skipped above, so the count shows up a damaged vector:
        // [0.1, null, 0.3] declared as 3 yields 2 floats and the whole cluster is dropped.
        if (static_cast<std::uint64_t>(*declared) != cluster.embedding.size()) continue;
        cluster.embedding_dim = static_cast<std::uint32_t>(cluster.embedding.size());
        // The vector is moved out here, so embedding_dim has to be taken from its size beforehand.
        out.insert_or_assign(label->get<std::string>(), std::move(cluster));
    }
    return out;
}

}  // namespace quorlen::diarization
