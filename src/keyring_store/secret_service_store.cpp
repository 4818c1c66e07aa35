#include <libsecret/secret.h>

#include <initializer_list>

#include "keyring_store/credential_store.h"

namespace quorlen::keyring_store {
namespace {

// Entries are items of the default collection with the attributes "service" and "account".
const SecretSchema* schema() {
    static const SecretSchema s = {
        "com.quorlen.Credential",
        SECRET_SCHEMA_NONE,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    return &s;
}

// The Secret Service takes C strings: a NUL inside a name or secret would silently cut it short
// and reach another entry (or store less than was given), so such texts are refused.
Status check_no_nul(std::initializer_list<std::string_view> texts) {
    for (auto t : texts)
        if (t.find('\0') != std::string_view::npos)
            return fail("credential store names and secrets cannot contain NUL characters");
    return {};
}

std::string take_error(GError* error) {
    std::string message = error && error->message ? error->message : "credential store error";
    if (error) g_error_free(error);
    return message;
}

class SecretServiceStore final : public CredentialStore {
public:
    Result<std::optional<std::string>> get(std::string_view service, std::string_view account) override {
        QCHECK(check_no_nul({service, account}));
        GError* error = nullptr;
        std::string s(service), a(account);
        gchar* secret = secret_password_lookup_sync(schema(), nullptr, &error, "service", s.c_str(), "account",
                                                    a.c_str(), nullptr);
        if (error) return fail(take_error(error));
        if (!secret) return std::optional<std::string>{};
        std::string value(secret);
        secret_password_free(secret);
        return std::optional<std::string>(std::move(value));
    }

    Status set(std::string_view service, std::string_view account, std::string_view secret) override {
        QCHECK(check_no_nul({service, account, secret}));
        GError* error = nullptr;
        std::string s(service), a(account), v(secret);
        std::string label = s + ":" + a;
        gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), v.c_str(),
                                                 nullptr, &error, "service", s.c_str(), "account", a.c_str(), nullptr);
        if (error || !ok) return fail(take_error(error));
        return {};
    }

    Result<bool> remove(std::string_view service, std::string_view account) override {
        QCHECK(check_no_nul({service, account}));
        GError* error = nullptr;
        std::string s(service), a(account);
        gboolean removed =
            secret_password_clear_sync(schema(), nullptr, &error, "service", s.c_str(), "account", a.c_str(), nullptr);
        if (error) return fail(take_error(error));
        return removed != FALSE;
    }
};

std::mutex g_mutex;
std::shared_ptr<CredentialStore> g_store;

}  // namespace

CredentialStore& credential_store() {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!g_store) g_store = std::make_shared<SecretServiceStore>();
    return *g_store;
}

void install_credential_store(std::shared_ptr<CredentialStore> store) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_store = std::move(store);
}

}  // namespace quorlen::keyring_store
