#include "llm/local_catalog.h"

#include <array>

#include "core/fs.h"
#include "core/json_convert.h"
#include "llm/cloud_registry.h"
#include "net/utf8.h"

namespace quorlen::llm {
namespace {

constexpr std::array<const char*, 6> kTiers = {"light", "standard", "pro", "advanced", "legacy", "system"};
constexpr std::array<const char*, 5> kFamilies = {"gemma-4", "phi-3", "llama-3", "whisper", "diarization"};

template <std::size_t N>
Result<std::uint8_t> read_variant(const Json& v, const std::array<const char*, N>& names) {
    if (!v.is_string()) return fail("invalid type: " + json_type_name(v) + ", expected a string");
    const auto& s = v.get_ref<const std::string&>();
    for (std::size_t i = 0; i < N; ++i)
        if (s == names[i]) return static_cast<std::uint8_t>(i);
    std::string expected;
    for (std::size_t i = 0; i < N; ++i) expected += (i ? ", `" : "`") + std::string(names[i]) + "`";
    return fail("unknown variant `" + s + "`, expected one of " + expected);
}

Result<const Json*> need(const Json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end()) return fail(std::string("missing field `") + key + "`");
    return &*it;
}

Status need_object(const Json& v, const char* what) {
    if (!v.is_object()) return fail("invalid type: " + json_type_name(v) + ", expected struct " + what);
    return {};
}

template <class T>
Result<T> req(const Json& obj, const char* key) {
    const Json* v = QTRY(need(obj, key));
    return QTRY_CTX(std::string(key) + ": ", from_json<T>(*v));
}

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
    if (auto it = perf->find("estimatedTokPerSecGpu"); it != perf->end() && !it->is_null())
        e.performance.estimatedTokPerSecGpu = QTRY_CTX("estimatedTokPerSecGpu: ", from_json<double>(*it));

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

LocalCatalogSlot& process_slot() {
    static LocalCatalogSlot slot([] { return resolve_resource("resources/local_models.json"); });
    return slot;
}

}  // namespace

std::string model_tier_text(ModelTier tier) { return kTiers[static_cast<std::size_t>(tier)]; }
std::string model_family_text(ModelFamily family) { return kFamilies[static_cast<std::size_t>(family)]; }

const LocalModelEntry* LocalModelCatalog::find(std::string_view id) const {
    for (const auto& m : models)
        if (m.id == id) return &m;
    return nullptr;
}

Result<LocalModelCatalog> decode_local_catalog(std::string_view text) {
    auto root = QTRY(parse_json(text, JsonReadOptions{.allow_bom = false, .allow_duplicate_keys = false}));
    QCHECK(need_object(root, "LocalModelCatalog"));
    LocalModelCatalog c;
    c.schemaVersion = QTRY(req<std::uint32_t>(root, "schemaVersion"));
    c.generatedAt = QTRY(req<std::string>(root, "generatedAt"));
    const Json* models = QTRY(need(root, "models"));
    if (!models->is_array()) return fail("models: invalid type: " + json_type_name(*models) + ", expected a sequence");
    for (const auto& m : *models) {
        auto decoded = decode_entry(m);
        if (!decoded) {
            std::string id = m.is_object() && m.contains("id") && m["id"].is_string() ? m["id"].get<std::string>() : "?";
            return fail("model `" + id + "`: " + decoded.error());
        }
        c.models.push_back(std::move(*decoded));
    }
    return c;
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

Result<std::shared_ptr<const LocalModelCatalog>> LocalCatalogSlot::load() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stored_) return stored_;
    }
    // Loading is not serialised: two first callers may both read; the first to store wins.
    auto path = QTRY_CTX("Failed to resolve local_models.json resource path: ", resolver_());
    auto text = QTRY_CTX("Failed to read " + path.string() + ": ", read_file(path));
    if (net::utf8_lossy(text) != text)
        return fail("Failed to read " + path.string() + ": stream did not contain valid UTF-8");
    auto catalog = QTRY_CTX("Failed to parse local_models.json: ", decode_local_catalog(text));
    std::lock_guard<std::mutex> lock(mutex_);
    if (!stored_) stored_ = std::make_shared<const LocalModelCatalog>(std::move(catalog));
    return stored_;
}

void LocalCatalogSlot::forget() {
    std::lock_guard<std::mutex> lock(mutex_);
    stored_.reset();
}

Result<std::shared_ptr<const LocalModelCatalog>> load_local_catalog() { return process_slot().load(); }
Result<std::shared_ptr<const LocalModelCatalog>> load_local_catalog(const lib::AppHandle&) { return process_slot().load(); }
void forget_local_catalog() { process_slot().forget(); }

}  // namespace quorlen::llm
