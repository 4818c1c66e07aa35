/*
 * Keeps secrets in the Secret Service through libsecret, and holds the process-wide store. A get,
 * set or remove first refuses texts with a NUL, then takes the function table from secret_library,
 * which opens the library on first use, and makes one blocking call, whose GError take_error turns
 * into the returned text. credential_store and install_credential_store share g_store under
 * g_mutex; the generation tells callers that remember answers when the store was replaced.
 */
#include <libsecret/secret.h>

#include <atomic>
#include <initializer_list>
#include <mutex>

#include "core/shared_library.h"
#include "keyring_store/credential_store.h"

namespace quorlen::keyring_store {
namespace {

// Entries are items of the default collection with the attributes "service" and "account".
const SecretSchema* schema() {
    // The entry with the null name ends the attribute list. With SECRET_SCHEMA_NONE the schema
    // name takes part in look-ups too, so changing it or an attribute name would leave the entries
    // already stored unfound.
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

// libsecret, and the GLib stack below it, is opened on the store's first use rather than linked:
// a start reads no secret, and mapping and relocating the dozen libraries cost every start time
// and resident memory.
struct SecretLibrary {
    // decltype takes only the type from the header and does not use the function, so these members
    // add no link dependency on libsecret.
    decltype(&::secret_password_lookup_sync) lookup_sync = nullptr;
    decltype(&::secret_password_store_sync) store_sync = nullptr;
    decltype(&::secret_password_clear_sync) clear_sync = nullptr;
    decltype(&::secret_password_free) password_free = nullptr;
    decltype(&::g_error_free) error_free = nullptr;
};

Result<const SecretLibrary*> secret_library() {
    // A failed load is kept like a successful one: every later call returns the same error until
    // the process restarts.
    static const auto loaded = [] {
        LoadedLibrary<SecretLibrary> l;
        void* handle = open_shared_library("libsecret-1.so.0", l.error);
        if (!handle) return l;
        auto resolve = [&](auto& function, const char* name) { resolve_function(handle, "libsecret", name, function, l.error); };
        resolve(l.table.lookup_sync, "secret_password_lookup_sync");
        resolve(l.table.store_sync, "secret_password_store_sync");
        resolve(l.table.clear_sync, "secret_password_clear_sync");
        resolve(l.table.password_free, "secret_password_free");
        resolve(l.table.error_free, "g_error_free");
        return l;
    }();  // thread-safe, once
    if (!loaded.error.empty()) return fail("credential store unavailable: " + loaded.error);
    return &loaded.table;
}

// Takes ownership of `error`, which may be null; the message is copied before the error that holds
// it is freed.
std::string take_error(const SecretLibrary& lib, GError* error) {
    std::string message = error && error->message ? error->message : "credential store error";
    if (error) lib.error_free(error);
    return message;
}

class SecretServiceStore final : public CredentialStore {
public:
    Result<std::optional<std::string>> get(std::string_view service, std::string_view account) override {
        QCHECK(check_no_nul({service, account}));
        const SecretLibrary& lib = *QTRY(secret_library());
        GError* error = nullptr;
        std::string s(service), a(account);
        gchar* secret =
            lib.lookup_sync(schema(), nullptr, &error, "service", s.c_str(), "account", a.c_str(), nullptr);
        // The error has to be looked at first: a null secret means "no such entry" only when no
        // error was set.
        if (error) return fail(take_error(lib, error));
        if (!secret) return std::optional<std::string>{};
        std::string value(secret);
        lib.password_free(secret);
        return std::optional<std::string>(std::move(value));
    }

    Status set(std::string_view service, std::string_view account, std::string_view secret) override {
        QCHECK(check_no_nul({service, account, secret}));
        const SecretLibrary& lib = *QTRY(secret_library());
        GError* error = nullptr;
        std::string s(service), a(account), v(secret);
        std::string label = s + ":" + a;
        gboolean ok = lib.store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), v.c_str(), nullptr, &error,
                                     "service", s.c_str(), "account", a.c_str(), nullptr);
        // A failure without a GError is still a failure; take_error then supplies its general
        // text.
        if (error || !ok) return fail(take_error(lib, error));
        return {};
    }

    Result<bool> remove(std::string_view service, std::string_view account) override {
        QCHECK(check_no_nul({service, account}));
        const SecretLibrary& lib = *QTRY(secret_library());
        GError* error = nullptr;
        std::string s(service), a(account);
        gboolean removed =
            lib.clear_sync(schema(), nullptr, &error, "service", s.c_str(), "account", a.c_str(), nullptr);
        if (error) return fail(take_error(lib, error));
        // FALSE without an error means that nothing matched, which is an answer and not a failure.
        return removed != FALSE;
    }
};

std::mutex g_mutex;
std::shared_ptr<CredentialStore> g_store;
std::atomic<std::uint64_t> g_generation{0};

}  // namespace

CredentialStore& credential_store() {
    std::lock_guard<std::mutex> lock(g_mutex);
    // Made on first demand, and again after nullptr was installed. The lock covers only this
    // choice, not the calls made on the store.
    if (!g_store) g_store = std::make_shared<SecretServiceStore>();
    return *g_store;
}

void install_credential_store(std::shared_ptr<CredentialStore> store) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_store = std::move(store);
    // Raised for nullptr as well, since going back to the Secret Service also makes remembered
    // answers stale.
    ++g_generation;
}

std::uint64_t credential_store_generation() { return g_generation.load(); }

}  // namespace quorlen::keyring_store
