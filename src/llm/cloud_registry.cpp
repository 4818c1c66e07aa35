#include "llm/cloud_registry.h"

#include <array>

#include "core/json_convert.h"

namespace quorlen::llm {
namespace {

constexpr std::array<const char*, 4> kAdapterNames = {"anthropic-messages", "openai-chat", "google-gemini", "ollama"};
constexpr std::array<const char*, 3> kProviderStatusNames = {"available", "beta", "coming-soon"};

}  // namespace

// The entries' decoders sit with the shared reading steps they use.
namespace catalog_json {
namespace {

Result<CloudModel> decode_model(const Json& v) {
    QCHECK(need_object(v, "CloudModel"));
    CloudModel m;
    m.id = QTRY(req<std::string>(v, "id"));
    m.displayName = QTRY(req<std::string>(v, "displayName"));
    m.contextWindow = QTRY(req<std::int64_t>(v, "contextWindow"));
    if (const Json* p = maybe(v, "pricing")) {
        QCHECK(need_object(*p, "ModelPricing"));
        ModelPricing price;
        price.input = QTRY(req<double>(*p, "input"));
        price.output = QTRY(req<double>(*p, "output"));
        m.pricing = price;
    }
    m.recommendedFor = QTRY(req<std::vector<std::string>>(v, "recommendedFor"));
    return m;
}

Result<CloudProvider> decode_provider(const Json& v) {
    QCHECK(need_object(v, "CloudProvider"));
    CloudProvider p;
    p.id = QTRY(req<std::string>(v, "id"));
    p.name = QTRY(req<std::string>(v, "name"));
    p.displayName = QTRY(req<std::string>(v, "displayName"));
    p.tagline = QTRY(req<std::string>(v, "tagline"));
    p.iconUrl = QTRY(req<std::string>(v, "iconUrl"));
    p.adapter = static_cast<AdapterKind>(QTRY(read_variant(*QTRY(need(v, "adapter")), kAdapterNames)));
    p.baseUrl = QTRY(req<std::string>(v, "baseUrl"));
    p.baseUrlEditable = QTRY(req<bool>(v, "baseUrlEditable"));
    if (const Json* k = maybe(v, "keyFormat")) {
        QCHECK(need_object(*k, "KeyFormat"));
        KeyFormat f;
        f.regex = QTRY(req<std::string>(*k, "regex"));
        f.placeholder = QTRY(req<std::string>(*k, "placeholder"));
        f.helpText = QTRY(req<std::string>(*k, "helpText"));
        p.keyFormat = f;
    }
    if (const Json* m = maybe(v, "validationModel")) p.validationModel = QTRY(from_json<std::string>(*m));
    p.supportsAudio = QTRY(req<bool>(v, "supportsAudio"));
    const Json* models = QTRY(need(v, "models"));
    if (!models->is_array()) return fail("models: invalid type: " + json_type_name(*models) + ", expected a sequence");
    for (const auto& m : *models) p.models.push_back(QTRY_CTX("model: ", decode_model(m)));
    p.privacyDisclosure = QTRY(req<std::string>(v, "privacyDisclosure"));
    p.privacyPolicyUrl = QTRY(req<std::string>(v, "privacyPolicyUrl"));
    p.docUrl = QTRY(req<std::string>(v, "docUrl"));
    p.status = static_cast<ProviderStatus>(QTRY(read_variant(*QTRY(need(v, "status")), kProviderStatusNames)));
    return p;
}

}  // namespace
}  // namespace catalog_json

std::string adapter_kind_text(AdapterKind kind) { return kAdapterNames[static_cast<std::size_t>(kind)]; }
std::string provider_status_text(ProviderStatus status) { return kProviderStatusNames[static_cast<std::size_t>(status)]; }

const CloudProvider* CloudProviderCatalog::find(std::string_view id) const { return find_by_id(providers, id); }

Result<CloudProviderCatalog> decode_cloud_catalog(std::string_view text) {
    return catalog_json::read_catalog(text, "CloudProviderCatalog", &CloudProviderCatalog::providers, "providers", "provider",
                                      catalog_json::decode_provider);
}

Json cloud_provider_to_json(const CloudProvider& p) {
    Json j = Json::object();
    j["id"] = p.id;
    j["name"] = p.name;
    j["displayName"] = p.displayName;
    j["tagline"] = p.tagline;
    j["iconUrl"] = p.iconUrl;
    j["adapter"] = adapter_kind_text(p.adapter);
    j["baseUrl"] = p.baseUrl;
    j["baseUrlEditable"] = p.baseUrlEditable;
    if (p.keyFormat) {
        Json k = Json::object();
        k["regex"] = p.keyFormat->regex;
        k["placeholder"] = p.keyFormat->placeholder;
        k["helpText"] = p.keyFormat->helpText;
        j["keyFormat"] = std::move(k);
    } else {
        j["keyFormat"] = nullptr;
    }
    j["validationModel"] = p.validationModel ? Json(*p.validationModel) : Json(nullptr);
    j["supportsAudio"] = p.supportsAudio;
    Json models = Json::array();
    for (const auto& m : p.models) {
        Json mj = Json::object();
        mj["id"] = m.id;
        mj["displayName"] = m.displayName;
        mj["contextWindow"] = m.contextWindow;
        if (m.pricing) {
            Json price = Json::object();
            price["input"] = m.pricing->input;
            price["output"] = m.pricing->output;
            mj["pricing"] = std::move(price);
        }
        mj["recommendedFor"] = m.recommendedFor;
        models.push_back(std::move(mj));
    }
    j["models"] = std::move(models);
    j["privacyDisclosure"] = p.privacyDisclosure;
    j["privacyPolicyUrl"] = p.privacyPolicyUrl;
    j["docUrl"] = p.docUrl;
    j["status"] = provider_status_text(p.status);
    return j;
}

std::vector<CloudProvider> clone_cloud_providers(const std::vector<CloudProvider>& providers) { return providers; }

namespace {

CloudCatalogSlot& process_slot() {
    static CloudCatalogSlot slot([] { return resolve_resource("resources/cloud_providers.json"); });
    return slot;
}

}  // namespace

Result<std::shared_ptr<const CloudProviderCatalog>> load_cloud_catalog() { return process_slot().load(); }
void forget_cloud_catalog() { process_slot().forget(); }

Result<std::shared_ptr<const CloudProviderCatalog>> load_cloud_catalog(const lib::AppHandle&) { return load_cloud_catalog(); }

}  // namespace quorlen::llm
