#include "memory/cloud_llm.h"

namespace quorlen::memory {

MemoryCloudProvider parse_cloud_provider(std::string_view name) {
    if (name == "openai") return MemoryCloudProvider::OpenAI;
    if (name == "google") return MemoryCloudProvider::Google;
    return MemoryCloudProvider::Anthropic;
}

// Placeholders until the client is in: every call fails, so callers take their fall-backs.
Status cloud_llm_answer(const lib::AppHandle&, MemoryCloudProvider, const std::string&, const std::string&,
                        std::uint32_t) {
    return fail("memory cloud client unavailable");
}

Result<std::vector<RerankTag>> cloud_llm_rerank(const lib::AppHandle&, MemoryCloudProvider, const RerankRequest&) {
    return fail("memory cloud client unavailable");
}

}  // namespace quorlen::memory
