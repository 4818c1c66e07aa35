/*
 * Decodes the cloud provider catalogue from JSON and writes its providers back out for the
 * listing. The specialisations at the top tie JSON keys and words to the structs and enums, and
 * the codecs used for reading and writing rest on them. Loading goes through one slot for the
 * whole process, which both load_cloud_catalog overloads and forget_cloud_catalog share.
 */
#include "llm/cloud_registry.h"

#include <array>
#include <tuple>

#include "core/json_convert.h"
#include "core/json_fields.h"

// The words carry no link to the enum but their position, so they must keep the order in which
// AdapterKind declares its values. A new kind needs its word at the same place.
template <>
struct quorlen::fields::Words<quorlen::llm::AdapterKind> {
    static constexpr const char* name = "AdapterKind";
    static constexpr std::array<const char*, 4> words{"anthropic-messages", "openai-chat", "google-gemini", "ollama"};
};

template <>
struct quorlen::fields::Words<quorlen::llm::ProviderStatus> {
    static constexpr const char* name = "ProviderStatus";
    // Same rule as above: the order is that of ProviderStatus, so "beta" stands second like Beta.
    static constexpr std::array<const char*, 3> words{"available", "beta", "coming-soon"};
};

template <>
struct quorlen::fields::Record<quorlen::llm::KeyFormat> {
    using R = quorlen::llm::KeyFormat;
    static constexpr const char* name = "KeyFormat";
    static constexpr auto list =
        std::tuple{required("regex", &R::regex), required("placeholder", &R::placeholder), required("helpText", &R::helpText)};
};

template <>
struct quorlen::fields::Record<quorlen::llm::ModelPricing> {
    using R = quorlen::llm::ModelPricing;
    static constexpr const char* name = "ModelPricing";
    // Both prices are required, so a model has either a full price or none at all; a lone input
    // price is rejected.
    static constexpr auto list = std::tuple{required("input", &R::input), required("output", &R::output)};
};

template <>
struct quorlen::fields::Record<quorlen::llm::CloudModel> {
    using R = quorlen::llm::CloudModel;
    static constexpr const char* name = "CloudModel";
    static constexpr auto list =
        std::tuple{required("id", &R::id), required("displayName", &R::displayName),
                   required("contextWindow", &R::contextWindow), optional("pricing", &R::pricing),
                   required("recommendedFor", &R::recommendedFor)};
};

template <>
struct quorlen::fields::Record<quorlen::llm::CloudProvider> {
    using R = quorlen::llm::CloudProvider;
    static constexpr const char* name = "CloudProvider";
    // Only keyFormat and validationModel may be absent. The record comes after those of KeyFormat
    // and CloudModel, which it contains.
    static constexpr auto list = std::tuple{
        required("id", &R::id), required("name", &R::name), required("displayName", &R::displayName),
        required("tagline", &R::tagline), required("iconUrl", &R::iconUrl), required("adapter", &R::adapter),
        required("baseUrl", &R::baseUrl), required("baseUrlEditable", &R::baseUrlEditable),
        optional("keyFormat", &R::keyFormat), optional("validationModel", &R::validationModel),
        required("supportsAudio", &R::supportsAudio), required("models", &R::models),
        required("privacyDisclosure", &R::privacyDisclosure), required("privacyPolicyUrl", &R::privacyPolicyUrl),
        required("docUrl", &R::docUrl), required("status", &R::status)};
};

namespace quorlen::llm {

std::string adapter_kind_text(AdapterKind kind) { return fields::Codec<AdapterKind>::word(kind); }
std::string provider_status_text(ProviderStatus status) { return fields::Codec<ProviderStatus>::word(status); }

const CloudProvider* CloudProviderCatalog::find(std::string_view id) const { return find_by_id(providers, id); }

// The shared reader does the work; it is told where the list lives in the struct, its JSON key,
// the word for one entry and how to decode that entry.
Result<CloudProviderCatalog> decode_cloud_catalog(std::string_view text) {
    return catalog_json::read_catalog(text, "CloudProviderCatalog", &CloudProviderCatalog::providers, "providers", "provider",
                                      catalog_json::read_record<CloudProvider>);
}

Json cloud_provider_to_json(const CloudProvider& p) {
    Json j = fields::Codec<CloudProvider>::to_json(p);
    // The listing leaves a missing price out rather than writing it as null.
    for (auto& model : j["models"])
        if (model["pricing"].is_null()) model.erase("pricing");
    return j;
}

// Returns a full copy, which a caller may change or keep without touching the shared, read-only
// catalogue.
std::vector<CloudProvider> clone_cloud_providers(const std::vector<CloudProvider>& providers) { return providers; }

namespace {

// The slot is built on first use, and the path is given as a function, so constructing the slot
// does not itself look up the file.
CloudCatalogSlot& process_slot() {
    static CloudCatalogSlot slot([] { return resolve_resource("resources/cloud_providers.json"); });
    return slot;
}

}  // namespace

Result<std::shared_ptr<const CloudProviderCatalog>> load_cloud_catalog() { return process_slot().load(); }
// Callers that still hold the old catalogue keep it alive through their shared_ptr, so pointers
// from find stay valid for as long as they hold it.
void forget_cloud_catalog() { process_slot().forget(); }

// The handle is not used; the call goes to the same slot, so both overloads give the same
// catalogue.
Result<std::shared_ptr<const CloudProviderCatalog>> load_cloud_catalog(const lib::AppHandle&) { return load_cloud_catalog(); }

}  // namespace quorlen::llm
