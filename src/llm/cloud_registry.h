#pragma once
// The cloud provider catalogue: resources/cloud_providers.json beside the program, decoded
// strictly, read once per process (a failed read is not remembered) and shared read-only.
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

enum class AdapterKind : std::uint8_t { AnthropicMessages, OpenAiChat, GoogleGemini, Ollama };
enum class ProviderStatus : std::uint8_t { Available, Beta, ComingSoon };

std::string adapter_kind_text(AdapterKind kind);
std::string provider_status_text(ProviderStatus status);

struct KeyFormat {
    std::string regex;
    std::string placeholder;
    std::string helpText;
};

struct ModelPricing {
    double input = 0;
    double output = 0;
};

struct CloudModel {
    std::string id;
    std::string displayName;
    std::int64_t contextWindow = 0;
    std::optional<ModelPricing> pricing;
    std::vector<std::string> recommendedFor;
};

struct CloudProvider {
    std::string id;
    std::string name;
    std::string displayName;
    std::string tagline;
    std::string iconUrl;
    AdapterKind adapter = AdapterKind::OpenAiChat;
    std::string baseUrl;
    bool baseUrlEditable = false;
    std::optional<KeyFormat> keyFormat;
    std::optional<std::string> validationModel;
    bool supportsAudio = false;
    std::vector<CloudModel> models;
    std::string privacyDisclosure;
    std::string privacyPolicyUrl;
    std::string docUrl;
    ProviderStatus status = ProviderStatus::Available;
};

struct CloudProviderCatalog {
    std::uint32_t schemaVersion = 0;
    std::string generatedAt;
    std::vector<CloudProvider> providers;

    // The first provider with exactly this id.
    const CloudProvider* find(std::string_view id) const;
};

// Decodes the file's text: no byte-order mark, no duplicate key, every required key present.
Result<CloudProviderCatalog> decode_cloud_catalog(std::string_view text);

// The provider as the listing writes it (keyFormat / validationModel null when absent, pricing left out).
Json cloud_provider_to_json(const CloudProvider& provider);

std::vector<CloudProvider> clone_cloud_providers(const std::vector<CloudProvider>& providers);

class CloudCatalogSlot : public CatalogSlot<CloudProviderCatalog> {
public:
    explicit CloudCatalogSlot(Resolver resolver)
        : CatalogSlot("cloud_providers.json", decode_cloud_catalog, std::move(resolver)) {}
};

// The process-wide catalogue.
Result<std::shared_ptr<const CloudProviderCatalog>> load_cloud_catalog();
Result<std::shared_ptr<const CloudProviderCatalog>> load_cloud_catalog(const lib::AppHandle& app);
// Empties the process-wide slot, so the next load reads the file again.
void forget_cloud_catalog();

}  // namespace quorlen::llm
