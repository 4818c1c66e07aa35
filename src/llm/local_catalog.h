#pragma once
// The local model catalogue: resources/local_models.json beside the program, decoded strictly
// (one bad entry rejects the file), read once per process (a failed read is not remembered).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "lib/fwd.h"
#include "llm/catalog_reader.h"

namespace quorlen::llm {

enum class ModelTier : std::uint8_t { Light, Standard, Pro, Advanced, Legacy, System };
enum class ModelFamily : std::uint8_t { Gemma4, Phi3, Llama3, Whisper, Diarization };

std::string model_tier_text(ModelTier tier);
std::string model_family_text(ModelFamily family);

struct ModelHardwareRequirements {
    double minRamGb = 0;
    double recommendedRamGb = 0;
    bool requiresGpu = false;
};

struct ModelPerformance {
    double estimatedTokPerSecCpu = 0;
    std::optional<double> estimatedTokPerSecGpu;
};

struct ModelCapabilities {
    bool tagging = false;
    bool summarization = false;
    bool qna = false;
    bool memoryRetrieval = false;
    bool noteExpansion = false;
};

struct LocalModelEntry {
    std::string id;
    ModelTier tier = ModelTier::Standard;
    ModelFamily family = ModelFamily::Phi3;
    std::string displayName;
    std::string plainLabel;
    std::string plainTagline;
    std::string fileUrl;
    std::string fileSha256;
    std::int64_t fileSizeBytes = 0;
    std::int64_t contextWindow = 0;
    ModelHardwareRequirements hardware;
    ModelPerformance performance;
    ModelCapabilities capabilities;
    bool hiddenFromNewUsers = false;
    std::string releaseDate;
    std::string licenseUrl;
};

struct LocalModelCatalog {
    std::uint32_t schemaVersion = 0;
    std::string generatedAt;
    std::vector<LocalModelEntry> models;

    // The first entry with exactly this id.
    const LocalModelEntry* find(std::string_view id) const;
};

// Decodes the file's text: no duplicate key, every required key present, exact enumerations.
Result<LocalModelCatalog> decode_local_catalog(std::string_view text);

// The 16 entry fields in catalogue order, written onto `out` (an object).
void write_local_model_entry(const LocalModelEntry& entry, Json& out);

class LocalCatalogSlot : public CatalogSlot<LocalModelCatalog> {
public:
    explicit LocalCatalogSlot(Resolver resolver)
        : CatalogSlot("local_models.json", decode_local_catalog, std::move(resolver)) {}
};

// The process-wide catalogue.
Result<std::shared_ptr<const LocalModelCatalog>> load_local_catalog();
Result<std::shared_ptr<const LocalModelCatalog>> load_local_catalog(const lib::AppHandle& app);
// Empties the process-wide slot, so the next load reads the file again (tests load one
// catalogue per case).
void forget_local_catalog();

}  // namespace quorlen::llm
