// settings.json: loading with fallbacks to the defaults, and atomic saving. The two
// secret-bearing keys live in the credential store, never in the file.
#include <fcntl.h>
#include <stdio.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "core/fs.h"
#include "core/utf8.h"
#include "core/log.h"
#include "keyring_store/credential_store.h"
#include "platform/paths.h"
#include "settings/settings.h"

namespace quorlen::settings {
namespace {

struct SecretField {
    std::string Settings::*field;
    const char* key;
    const char* account;
};

constexpr SecretField kSecretFields[] = {
    {&Settings::obsidianApiKey, "obsidianApiKey", kObsidianApiKeyAccount},
    {&Settings::googleClientSecret, "googleClientSecret", kGoogleClientSecretAccount},
};

// Per secret-bearing key: the last loaded file held a value for it in the clear, which is not
// in the credential store yet. The next save stores it even when the record did not change it,
// since that save writes the empty string in its place.
std::atomic<bool> g_secret_only_in_file[std::size(kSecretFields)];

enum class AsideResult { Moved, NameTaken, Failed };

// Moves `path` to `aside` unless something already has that name.
AsideResult rename_without_replacing(const fs::path& path, const fs::path& aside, std::string& error) {
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) return AsideResult::Moved;
    if (errno == EEXIST) return AsideResult::NameTaken;
    if (errno != EINVAL && errno != ENOSYS) {
        error = std::strerror(errno);
        return AsideResult::Failed;
    }
    // A file system without the no-replace rename: look first.
    std::error_code ec;
    if (fs::exists(fs::symlink_status(aside, ec))) return AsideResult::NameTaken;
    fs::rename(path, aside, ec);
    if (!ec) return AsideResult::Moved;
    error = ec.message();
    return AsideResult::Failed;
}

// A file that parses to nothing usable is kept beside the settings file for the user to
// inspect or restore, instead of being deleted; one set aside earlier is kept as well
// (settings.json.corrupt, then settings.json.corrupt.1, ...).
void set_corrupt_file_aside(const fs::path& path) {
    log::error(kLogTarget, "[Settings] Corrupt settings.json, resetting to defaults");
    std::string error = "every name is taken";
    for (int n = 0; n < 1000; ++n) {
        fs::path aside = path;
        aside += n == 0 ? std::string(".corrupt") : ".corrupt." + std::to_string(n);
        auto moved = rename_without_replacing(path, aside, error);
        if (moved == AsideResult::NameTaken) continue;
        if (moved == AsideResult::Moved) {
            log::warn(kLogTarget, "[Settings] Kept the corrupt file as {}", aside.filename().string());
            return;
        }
        break;
    }
    log::error(kLogTarget, "[Settings] Could not set the corrupt settings.json aside: {}", error);
}

Settings load_from_file(const fs::path& path) {
    std::error_code ec;
    auto status = fs::status(path, ec);
    if (ec || status.type() == fs::file_type::not_found) return settings_default();

    Result<std::string> text = status.type() == fs::file_type::directory
                                   ? Result<std::string>(fail(std::strerror(EISDIR)))
                                   : read_file(path);
    if (!text) {
        log::error(kLogTarget, "[Settings] Could not read settings.json: {}", text.error());
        return settings_default();
    }
    if (!is_valid_utf8(*text)) {
        set_corrupt_file_aside(path);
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

void fill_secrets(Settings& s) {
    for (const auto& secret : kSecretFields) {
        std::string& value = s.*secret.field;
        if (!value.empty()) continue;
        auto stored = keyring_store::credential_store().get(keyring_store::kService, secret.account);
        if (stored && stored->has_value()) value = **stored;
    }
}

Settings load_settings_without_secrets() {
    Settings s = load_from_file(settings_file_path());
    for (size_t i = 0; i < std::size(kSecretFields); ++i)
        g_secret_only_in_file[i] = !(s.*kSecretFields[i].field).empty();
    return s;
}

Settings load_settings() {
    Settings s = load_settings_without_secrets();
    fill_secrets(s);
    return s;
}

Result<Guarded<Settings>::Lock> SettingsRecord::lock() {
    auto lock = QTRY(guarded_.lock());
    if (secrets_pending_) {
        secrets_pending_ = false;
        fill_secrets(*lock);
    }
    return lock;
}

namespace {

Status write_settings(const Settings& settings, const Settings* previous) {
    auto& store = keyring_store::credential_store();
    for (size_t i = 0; i < std::size(kSecretFields); ++i) {
        const auto& secret = kSecretFields[i];
        const std::string& value = settings.*secret.field;
        // Only a secret that changed touches the credential store, so settings still save where
        // no store is reachable as long as no secret changes.
        if (previous && previous->*secret.field == value && !g_secret_only_in_file[i]) continue;
        if (!value.empty()) {
            QCHECK(store.set(keyring_store::kService, secret.account, value));
        } else {
            auto removed = store.remove(keyring_store::kService, secret.account);
            if (!removed) return fail(removed.error());
        }
        g_secret_only_in_file[i] = false;
    }
    return write_file_atomic(settings_file_path(), encode_settings_file(settings),
                             fs::perms::owner_read | fs::perms::owner_write);
}

}  // namespace

Status save_settings(const Settings& settings) { return write_settings(settings, nullptr); }

Status save_settings(const Settings& settings, const Settings& previous) { return write_settings(settings, &previous); }

}  // namespace quorlen::settings
