/*
 * Describes the local model catalogue's JSON as tables of keys and words, and builds its reading,
 * writing and loading on them. The Words tables spell the enumerations and the Record tables tie
 * JSON keys to struct members; decode_local_catalog and write_local_model_entry both work from the
 * entry's table, so one change there affects both directions. Loading goes through a single slot
 * for the whole process, which forget_local_catalog resets.
 */
#include "llm/local_catalog.h"

#include <array>
#include <tuple>

#include "core/json_convert.h"
#include "core/json_fields.h"

// These specializations stand ahead of the functions because C++ wants an explicit specialization
// declared before the first use that would instantiate the template.
template <>
struct quorlen::fields::Words<quorlen::llm::ModelTier> {
    static constexpr const char* name = "ModelTier";
    // The words are listed without their enumerators, so position alone can tie the two together:
    // a new tier needs its word at the matching place, and the array's size has to grow with it.
    static constexpr std::array<const char*, 6> words{"light", "standard", "pro", "advanced", "legacy", "system"};
};

template <>
struct quorlen::fields::Words<quorlen::llm::ModelFamily> {
    static constexpr const char* name = "ModelFamily";
    // The same rule of position holds here. These spellings are the ones used in the JSON, hyphens
    // included, so changing one changes the format.
    static constexpr std::array<const char*, 5> words{"gemma-4", "phi-3", "llama-3", "whisper", "diarization"};
};

template <>
struct quorlen::fields::Record<quorlen::llm::ModelHardwareRequirements> {
    using R = quorlen::llm::ModelHardwareRequirements;
    static constexpr const char* name = "ModelHardwareRequirements";
    // Each entry pairs a JSON key with a member pointer, so the order of the struct's members does
    // not matter here, and a member can be renamed without touching the key.
    static constexpr auto list = std::tuple{required("minRamGb", &R::minRamGb),
                                            required("recommendedRamGb", &R::recommendedRamGb),
                                            required("requiresGpu", &R::requiresGpu)};
};

template <>
struct quorlen::fields::Record<quorlen::llm::ModelPerformance> {
    using R = quorlen::llm::ModelPerformance;
    static constexpr const char* name = "ModelPerformance";
    // The GPU speed is the one optional field in these tables; write_local_model_entry has a
    // matching step that drops its key when there is no value.
    static constexpr auto list = std::tuple{required("estimatedTokPerSecCpu", &R::estimatedTokPerSecCpu),
                                            optional("estimatedTokPerSecGpu", &R::estimatedTokPerSecGpu)};
};

template <>
struct quorlen::fields::Record<quorlen::llm::ModelCapabilities> {
    using R = quorlen::llm::ModelCapabilities;
    static constexpr const char* name = "ModelCapabilities";
    static constexpr auto list =
        std::tuple{required("tagging", &R::tagging), required("summarization", &R::summarization),
                   required("qna", &R::qna), required("memoryRetrieval", &R::memoryRetrieval),
                   required("noteExpansion", &R::noteExpansion)};
};

template <>
struct quorlen::fields::Record<quorlen::llm::LocalModelEntry> {
    using R = quorlen::llm::LocalModelEntry;
    static constexpr const char* name = "LocalModelEntry";
    // hardware, performance and capabilities are records themselves and are described by the
    // tables above, as tier and family are by the word lists. A new member of the entry takes part
    // in reading and writing only once it is listed here.
    static constexpr auto list = std::tuple{
        required("id", &R::id), required("tier", &R::tier), required("family", &R::family),
        required("displayName", &R::displayName), required("plainLabel", &R::plainLabel),
        required("plainTagline", &R::plainTagline), required("fileUrl", &R::fileUrl),
        required("fileSha256", &R::fileSha256), required("fileSizeBytes", &R::fileSizeBytes),
        required("contextWindow", &R::contextWindow), required("hardware", &R::hardware),
        required("performance", &R::performance), required("capabilities", &R::capabilities),
        required("hiddenFromNewUsers", &R::hiddenFromNewUsers), required("releaseDate", &R::releaseDate),
        required("licenseUrl", &R::licenseUrl)};
};

namespace quorlen::llm {

namespace {

LocalCatalogSlot& process_slot() {
    // Built on the first call, which C++ makes safe between threads, and shared by all later ones.
    // The slot receives a function instead of a path, so the resource is not looked up at this
    // point.
    static LocalCatalogSlot slot([] { return resolve_resource("resources/local_models.json"); });
    return slot;
}

}  // namespace

std::string model_tier_text(ModelTier tier) { return fields::Codec<ModelTier>::word(tier); }
std::string model_family_text(ModelFamily family) { return fields::Codec<ModelFamily>::word(family); }

const LocalModelEntry* LocalModelCatalog::find(std::string_view id) const { return find_by_id(models, id); }

Result<LocalModelCatalog> decode_local_catalog(std::string_view text) {
    // The elements of "models" are read with read_record, hence by the LocalModelEntry table.
    return catalog_json::read_catalog(text, "LocalModelCatalog", &LocalModelCatalog::models, "models", "model",
                                      catalog_json::read_record<LocalModelEntry>);
}

void write_local_model_entry(const LocalModelEntry& e, Json& j) {
    Json written = fields::Codec<LocalModelEntry>::to_json(e);
    // Keys already in j that the entry does not have are kept, and those of the same name are
    // overwritten. written is a local copy, so its values can be moved out.
    for (auto& [key, value] : written.items()) j[key] = std::move(value);
    // A GPU speed the catalogue does not give is left out rather than written as null.
    if (j["performance"]["estimatedTokPerSecGpu"].is_null()) j["performance"].erase("estimatedTokPerSecGpu");
}

Result<std::shared_ptr<const LocalModelCatalog>> load_local_catalog() { return process_slot().load(); }
// The handle is unused: both overloads share the same slot and therefore the same catalogue.
Result<std::shared_ptr<const LocalModelCatalog>> load_local_catalog(const lib::AppHandle&) { return process_slot().load(); }
// A catalogue handed out earlier stays valid for its holders, since their shared_ptr keeps it
// alive.
void forget_local_catalog() { process_slot().forget(); }

}  // namespace quorlen::llm
