// settings.json: loading with fallbacks to the defaults, and atomic saving. The two
// secret-bearing keys live in the credential store, never in the file.
#include <cerrno>
#include <cstring>

#include "core/fs.h"
#include "core/log.h"
#include "keyring_store/credential_store.h"
#include "platform/paths.h"
#include "settings/settings.h"

namespace quorlen::settings {
namespace {

// Strict UTF-8 check: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::string_view s) {
    size_t i = 0;
    const size_t n = s.size();
    while (i < n) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        size_t extra;
        unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
        if (c >= 0xC2 && c <= 0xDF) {
            extra = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            extra = 2;
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            extra = 3;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        } else {
            return false;
        }
        if (i + extra >= n) return false;
        unsigned char c1 = static_cast<unsigned char>(s[i + 1]);
        if (c1 < lo || c1 > hi) return false;
        for (size_t k = 2; k <= extra; ++k) {
            unsigned char ck = static_cast<unsigned char>(s[i + k]);
            if ((ck & 0xC0) != 0x80) return false;
        }
        i += extra + 1;
    }
    return true;
}

struct SecretField {
    std::string Settings::*field;
    const char* key;
    const char* account;
};

constexpr SecretField kSecretFields[] = {
    {&Settings::obsidianApiKey, "obsidianApiKey", kObsidianApiKeyAccount},
    {&Settings::googleClientSecret, "googleClientSecret", kGoogleClientSecretAccount},
};

// Empty secret-bearing keys take their credential-store entries; a missing entry or a failed
// read leaves the key empty.
void fill_secrets(Settings& s) {
    for (const auto& secret : kSecretFields) {
        std::string& value = s.*secret.field;
        if (!value.empty()) continue;
        auto stored = keyring_store::credential_store().get(keyring_store::kService, secret.account);
        if (stored && stored->has_value()) value = **stored;
    }
}

// A file that parses to nothing usable is kept beside the settings file for the user to
// inspect or restore, instead of being deleted.
void set_corrupt_file_aside(const fs::path& path) {
    log::error(kLogTarget, "[Settings] Corrupt settings.json, resetting to defaults");
    fs::path aside = path;
    aside += ".corrupt";
    std::error_code ec;
    fs::rename(path, aside, ec);
    if (!ec) log::warn(kLogTarget, "[Settings] Kept the corrupt file as settings.json.corrupt");
}

Settings load_from_file(const fs::path& path) {
    std::error_code ec;
    auto status = fs::status(path, ec);
    if (ec || status.type() == fs::file_type::not_found) return settings_default();

    Result<std::string> text = status.type() == fs::file_type::directory
                                   ? Result<std::string>(fail(std::strerror(EISDIR)))
                                   : read_file(path);
    if (text && !valid_utf8(*text)) text = fail("stream did not contain valid UTF-8");
    if (!text) {
        log::error(kLogTarget, "[Settings] Could not read settings.json: {}", text.error());
        return settings_default();
    }

    auto parsed = parse_json(*text, JsonReadOptions{.allow_bom = false, .allow_duplicate_keys = true});
    if (!parsed) {
        set_corrupt_file_aside(path);
        return settings_default();
    }

    Json merged = serialize_settings(settings_default());
    if (parsed->is_object()) {
        for (auto it = parsed->begin(); it != parsed->end(); ++it) merged[it.key()] = it.value();
    }
    auto decoded = deserialize_settings(merged);
    if (!decoded) {
        set_corrupt_file_aside(path);
        return settings_default();
    }
    return std::move(*decoded);
}

}  // namespace

fs::path settings_file_path() { return platform::user_data_dir() / "settings.json"; }

std::string encode_settings_file(const Settings& settings) {
    Json form = serialize_settings(settings);
    for (const auto& secret : kSecretFields) form[secret.key] = "";
    return dump_json(form, true);
}

Settings load_settings() {
    Settings s = load_from_file(settings_file_path());
    fill_secrets(s);
    return s;
}

Status save_settings(const Settings& settings) {
    auto& store = keyring_store::credential_store();
    for (const auto& secret : kSecretFields) {
        const std::string& value = settings.*secret.field;
        if (!value.empty()) {
            QCHECK(store.set(keyring_store::kService, secret.account, value));
        } else {
            auto removed = store.remove(keyring_store::kService, secret.account);
            if (!removed) return fail(removed.error());
        }
    }
    return write_file_atomic(settings_file_path(), encode_settings_file(settings));
}

}  // namespace quorlen::settings
