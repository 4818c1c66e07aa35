#pragma once
// The settings record kept in settings.json, and SettingsState, the live copy behind its lock.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/guarded.h"
#include "core/json.h"
#include "core/result.h"
#include "keyring_store/owned_accounts.h"

namespace quorlen::lib {
class CommandRegistry;
}

namespace quorlen::settings {

// Log target of the settings module.
inline constexpr const char* kLogTarget = "quorlen_desktop_lib::settings";

// Credential-store accounts (service "quorlen") of the two secret-bearing keys; the file
// always holds the empty string under these keys.
inline constexpr const char* kObsidianApiKeyAccount = keyring_store::kObsidianApiKeyAccount;
inline constexpr const char* kGoogleClientSecretAccount = keyring_store::kGoogleClientSecretAccount;

// Answer of the three reading commands when the settings lock is poisoned.
inline constexpr const char* kSettingsMutexPoisoned = "settings mutex poisoned";

struct WindowBounds {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const WindowBounds&) const = default;
};

struct Settings {
    std::string theme = "light";
    bool launchAtStartup = false;
    std::string transcriptionEngine = "whisper";
    std::string transcriptionMode = "balanced";
    std::string whisperModel = "base.en";
    bool llmEnabled = true;
    bool obsidianEnabled = false;
    std::uint16_t obsidianPort = 27124;
    std::string obsidianApiKey;
    std::string obsidianFolder = "Quorlen";
    bool calendarEnabled = false;
    std::string googleClientId;
    std::string googleClientSecret;
    std::string microsoftClientId;
    std::optional<std::string> googleCalendarEmail;
    std::optional<std::string> microsoftCalendarEmail;
    float micSensitivity = 1.0f;
    float vadThreshold = 0.5f;
    bool audioRetention = true;
    bool autoSummarise = true;
    bool autoDiarize = true;
    float diarizationThreshold = 0.75f;
    std::string exportFormat = "markdown";
    std::optional<WindowBounds> windowBounds;
    std::optional<std::string> themePreset;
    std::optional<std::string> typographyPreset;
    std::optional<std::string> themeTokensOverride;
    std::optional<std::string> tourCompletedAt;
    std::optional<std::string> tourSkippedAt;
    std::optional<std::string> hintTranscriptDrawerSeen;
    std::optional<bool> themeDefaultPromoted;
    std::optional<bool> paperPromotionV2;
    bool operator==(const Settings&) const = default;
};

Settings settings_default();
// The record as a JSON object with every key in order (absent optionals as null).
Json serialize_settings(const Settings& settings);
// Decodes a complete settings object; the first bad key fails the whole decoding.
Result<Settings> deserialize_settings(const Json& value);

// The indented file form, with the empty string under the two secret-bearing keys.
std::string encode_settings_file(const Settings& settings);

// settings.json in the user-data folder (the folder is made when missing).
std::filesystem::path settings_file_path();

// Never fails: a missing, unreadable or corrupt file gives the defaults. A corrupt file is
// moved aside to settings.json.corrupt. Empty secret-bearing keys are filled from the
// credential store.
Settings load_settings();
// The same without the credential store: the secret-bearing keys hold what the file held.
Settings load_settings_without_secrets();
// Empty secret-bearing keys take their credential-store entries; a missing entry or a failed
// read leaves the key empty.
void fill_secrets(Settings& settings);
// Stores the secrets in the credential store, then replaces settings.json atomically.
Status save_settings(const Settings& settings);
// The same, touching the credential store only for secrets that differ from `previous`.
Status save_settings(const Settings& settings, const Settings& previous);

// The record behind its lock. When made with secrets pending, the first lock fills the
// secret-bearing keys from the credential store before anyone sees the record: reading the
// store starts a D-Bus client (GLib, GIO, libsecret) that a start needs for nothing else, so
// the program reads it when a feature first asks for the settings instead of while starting.
class SettingsRecord {
public:
    enum class Secrets { Filled, Pending };
    explicit SettingsRecord(Settings initial, Secrets secrets = Secrets::Filled)
        : guarded_(std::move(initial)), secrets_pending_(secrets == Secrets::Pending) {}

    Result<Guarded<Settings>::Lock> lock();

private:
    Guarded<Settings> guarded_;
    bool secrets_pending_;  // read and cleared under the lock
};

// The live record, shared by every command and subsystem.
struct SettingsState {
    explicit SettingsState(Settings initial, SettingsRecord::Secrets secrets = SettingsRecord::Secrets::Filled)
        : settings(std::move(initial), secrets) {}
    SettingsRecord settings;
};

// get_settings, update_settings, the tour and hint commands and save_window_bounds.
void register_commands(lib::CommandRegistry& registry);

}  // namespace quorlen::settings
