#include "llm/cloud_registry.h"

#include <unistd.h>

#include <array>

#include "core/fs.h"
#include "core/json_convert.h"
#include "net/utf8.h"

namespace quorlen::llm {
namespace {

constexpr std::array<const char*, 4> kAdapters = {"anthropic-messages", "openai-chat", "google-gemini", "ollama"};
constexpr std::array<const char*, 3> kStatuses = {"available", "beta", "coming-soon"};

template <std::size_t N>
Result<std::uint8_t> read_variant(const Json& v, const std::array<const char*, N>& names) {
    if (!v.is_string()) return fail("invalid type: " + json_type_name(v) + ", expected a string");
    auto s = v.get<std::string>();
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

const Json* maybe(const Json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return nullptr;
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
    p.adapter = static_cast<AdapterKind>(QTRY(read_variant(*QTRY(need(v, "adapter")), kAdapters)));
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
    p.status = static_cast<ProviderStatus>(QTRY(read_variant(*QTRY(need(v, "status")), kStatuses)));
    return p;
}

std::mutex g_root_mutex;
std::optional<std::filesystem::path> g_root;

}  // namespace

std::string adapter_kind_text(AdapterKind kind) { return kAdapters[static_cast<std::size_t>(kind)]; }
std::string provider_status_text(ProviderStatus status) { return kStatuses[static_cast<std::size_t>(status)]; }

const CloudProvider* CloudProviderCatalog::find(std::string_view id) const {
    for (const auto& p : providers)
        if (p.id == id) return &p;
    return nullptr;
}

Result<CloudProviderCatalog> decode_cloud_catalog(std::string_view text) {
    auto root = QTRY(parse_json(text, JsonReadOptions{.allow_bom = false, .allow_duplicate_keys = false}));
    QCHECK(need_object(root, "CloudProviderCatalog"));
    CloudProviderCatalog c;
    c.schemaVersion = QTRY(req<std::uint32_t>(root, "schemaVersion"));
    c.generatedAt = QTRY(req<std::string>(root, "generatedAt"));
    const Json* providers = QTRY(need(root, "providers"));
    if (!providers->is_array()) return fail("providers: invalid type: " + json_type_name(*providers) + ", expected a sequence");
    for (const auto& p : *providers) {
        auto decoded = decode_provider(p);
        if (!decoded) {
            std::string id = p.is_object() && p.contains("id") && p["id"].is_string() ? p["id"].get<std::string>() : "?";
            return fail("provider `" + id + "`: " + decoded.error());
        }
        c.providers.push_back(std::move(*decoded));
    }
    return c;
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

Result<std::shared_ptr<const CloudProviderCatalog>> CloudCatalogSlot::load() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stored_) return stored_;
    }
    // Loading is not serialised: two first callers may both read; the first to store wins.
    auto path = QTRY_CTX("Failed to resolve cloud_providers.json resource path: ", resolver_());
    auto text = QTRY_CTX("Failed to read " + path.string() + ": ", read_file(path));
    if (net::utf8_lossy(text) != text)
        return fail("Failed to read " + path.string() + ": stream did not contain valid UTF-8");
    auto catalog = QTRY_CTX("Failed to parse cloud_providers.json: ", decode_cloud_catalog(text));
    std::lock_guard<std::mutex> lock(mutex_);
    if (!stored_) stored_ = std::make_shared<const CloudProviderCatalog>(std::move(catalog));
    return stored_;
}

void set_resource_root(std::optional<std::filesystem::path> root) {
    std::lock_guard<std::mutex> lock(g_root_mutex);
    g_root = std::move(root);
}

Result<std::filesystem::path> resolve_resource(const std::string& relative) {
    {
        std::lock_guard<std::mutex> lock(g_root_mutex);
        if (g_root) return *g_root / relative;
    }
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return fail("cannot find the program's folder: " + ec.message());
    return exe.parent_path() / relative;
}

Result<std::shared_ptr<const CloudProviderCatalog>> load_cloud_catalog() {
    static CloudCatalogSlot slot([] { return resolve_resource("resources/cloud_providers.json"); });
    return slot.load();
}

Result<std::shared_ptr<const CloudProviderCatalog>> load_cloud_catalog(const lib::AppHandle&) { return load_cloud_catalog(); }

}  // namespace quorlen::llm
