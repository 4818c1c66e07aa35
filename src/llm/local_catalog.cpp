#include "llm/local_catalog.h"

#include <array>

#include "core/json_convert.h"

namespace quorlen::llm {
namespace {

constexpr std::array<const char*, 6> kTiers = {"light", "standard", "pro", "advanced", "legacy", "system"};
constexpr std::array<const char*, 5> kFamilies = {"gemma-4", "phi-3", "llama-3", "whisper", "diarization"};

}  // namespace

// The entries' decoders sit with the shared reading steps they use.
namespace catalog_json {
namespace {

Result<LocalModelEntry> decode_entry(const Json& v) {
    QCHECK(need_object(v, "LocalModelEntry"));
    LocalModelEntry e;
    e.id = QTRY(req<std::string>(v, "id"));
    e.tier = static_cast<ModelTier>(QTRY_CTX("tier: ", read_variant(*QTRY(need(v, "tier")), kTiers)));
    e.family = static_cast<ModelFamily>(QTRY_CTX("family: ", read_variant(*QTRY(need(v, "family")), kFamilies)));
    e.displayName = QTRY(req<std::string>(v, "displayName"));
    e.plainLabel = QTRY(req<std::string>(v, "plainLabel"));
    e.plainTagline = QTRY(req<std::string>(v, "plainTagline"));
    e.fileUrl = QTRY(req<std::string>(v, "fileUrl"));
    e.fileSha256 = QTRY(req<std::string>(v, "fileSha256"));
    e.fileSizeBytes = QTRY(req<std::int64_t>(v, "fileSizeBytes"));
    e.contextWindow = QTRY(req<std::int64_t>(v, "contextWindow"));

    const Json* hw = QTRY(need(v, "hardware"));
    QCHECK(need_object(*hw, "ModelHardwareRequirements"));
    e.hardware.minRamGb = QTRY(req<double>(*hw, "minRamGb"));
    e.hardware.recommendedRamGb = QTRY(req<double>(*hw, "recommendedRamGb"));
    e.hardware.requiresGpu = QTRY(req<bool>(*hw, "requiresGpu"));

    const Json* perf = QTRY(need(v, "performance"));
    QCHECK(need_object(*perf, "ModelPerformance"));
    e.performance.estimatedTokPerSecCpu = QTRY(req<double>(*perf, "estimatedTokPerSecCpu"));
    if (const Json* gpu = maybe(*perf, "estimatedTokPerSecGpu"))
        e.performance.estimatedTokPerSecGpu = QTRY_CTX("estimatedTokPerSecGpu: ", from_json<double>(*gpu));

    const Json* caps = QTRY(need(v, "capabilities"));
    QCHECK(need_object(*caps, "ModelCapabilities"));
    e.capabilities.tagging = QTRY(req<bool>(*caps, "tagging"));
    e.capabilities.summarization = QTRY(req<bool>(*caps, "summarization"));
    e.capabilities.qna = QTRY(req<bool>(*caps, "qna"));
    e.capabilities.memoryRetrieval = QTRY(req<bool>(*caps, "memoryRetrieval"));
    e.capabilities.noteExpansion = QTRY(req<bool>(*caps, "noteExpansion"));

    e.hiddenFromNewUsers = QTRY(req<bool>(v, "hiddenFromNewUsers"));
    e.releaseDate = QTRY(req<std::string>(v, "releaseDate"));
    e.licenseUrl = QTRY(req<std::string>(v, "licenseUrl"));
    return e;
}

}  // namespace
}  // namespace catalog_json

namespace {

LocalCatalogSlot& process_slot() {
    static LocalCatalogSlot slot([] { return resolve_resource("resources/local_models.json"); });
    return slot;
}

}  // namespace

std::string model_tier_text(ModelTier tier) { return kTiers[static_cast<std::size_t>(tier)]; }
std::string model_family_text(ModelFamily family) { return kFamilies[static_cast<std::size_t>(family)]; }

const LocalModelEntry* LocalModelCatalog::find(std::string_view id) const { return find_by_id(models, id); }

Result<LocalModelCatalog> decode_local_catalog(std::string_view text) {
    return catalog_json::read_catalog(text, "LocalModelCatalog", &LocalModelCatalog::models, "models", "model",
                                      catalog_json::decode_entry);
}

void write_local_model_entry(const LocalModelEntry& e, Json& j) {
    j["id"] = e.id;
    j["tier"] = model_tier_text(e.tier);
    j["family"] = model_family_text(e.family);
    j["displayName"] = e.displayName;
    j["plainLabel"] = e.plainLabel;
    j["plainTagline"] = e.plainTagline;
    j["fileUrl"] = e.fileUrl;
    j["fileSha256"] = e.fileSha256;
    j["fileSizeBytes"] = e.fileSizeBytes;
    j["contextWindow"] = e.contextWindow;
    Json hw = Json::object();
    hw["minRamGb"] = e.hardware.minRamGb;
    hw["recommendedRamGb"] = e.hardware.recommendedRamGb;
    hw["requiresGpu"] = e.hardware.requiresGpu;
    j["hardware"] = std::move(hw);
    Json perf = Json::object();
    perf["estimatedTokPerSecCpu"] = e.performance.estimatedTokPerSecCpu;
    if (e.performance.estimatedTokPerSecGpu) perf["estimatedTokPerSecGpu"] = *e.performance.estimatedTokPerSecGpu;
    j["performance"] = std::move(perf);
    Json caps = Json::object();
    caps["tagging"] = e.capabilities.tagging;
    caps["summarization"] = e.capabilities.summarization;
    caps["qna"] = e.capabilities.qna;
    caps["memoryRetrieval"] = e.capabilities.memoryRetrieval;
    caps["noteExpansion"] = e.capabilities.noteExpansion;
    j["capabilities"] = std::move(caps);
    j["hiddenFromNewUsers"] = e.hiddenFromNewUsers;
    j["releaseDate"] = e.releaseDate;
    j["licenseUrl"] = e.licenseUrl;
}

Result<std::shared_ptr<const LocalModelCatalog>> load_local_catalog() { return process_slot().load(); }
Result<std::shared_ptr<const LocalModelCatalog>> load_local_catalog(const lib::AppHandle&) { return process_slot().load(); }
void forget_local_catalog() { process_slot().forget(); }

}  // namespace quorlen::llm
