// The memory's own cloud keys: set, test and delete. The keys live only in the credential store;
// no command lists them or shows one back.
#include "keyring_store/credential_store.h"
#include "memory/cloud_llm.h"
#include "memory/commands/common.h"

namespace quorlen::memory {

namespace {

Result<std::string_view> key_account(const std::string& provider) {
    auto known = cloud_provider_from_name(provider);
    if (!known) return fail("unknown provider: " + provider);
    return cloud_key_account(*known);
}

}  // namespace

void register_cloud_key_commands(lib::CommandRegistry& registry) {
    using lib::Invocation;
    registry.async("mem_cloud_api_key_set", [](Invocation& inv) -> Result<Json> {
        auto provider = inv.arg<std::string>("provider");
        auto key = inv.arg<std::string>("key");
        auto account = QTRY(key_account(provider));
        // Stored exactly as given; a key the client could not send is refused when it is used.
        QCHECK_CTX("set_password: ", keyring_store::credential_store().set(keyring_store::kService, account, key));
        return Json(nullptr);
    });

    registry.async("mem_cloud_api_key_test", [](Invocation& inv) -> Result<Json> {
        auto provider = inv.arg<std::string>("provider");
        QCHECK(memory_cloud_complete(provider));
        return Json(nullptr);
    });

    registry.async("mem_cloud_api_key_delete", [](Invocation& inv) -> Result<Json> {
        auto provider = inv.arg<std::string>("provider");
        auto account = QTRY(key_account(provider));
        auto removed = keyring_store::credential_store().remove(keyring_store::kService, account);
        if (!removed) return fail("delete_credential: " + removed.error());
        if (!*removed) return fail("delete_credential: No matching entry found in secure storage");
        return Json(nullptr);
    });
}

}  // namespace quorlen::memory
