/*
 * Tests loading and saving of settings.json directly, without the command layer. Loading lays the
 * file over the defaults and fills empty secrets from the credential store; a file that does not
 * decode is moved aside, and one that cannot be read stays where it is. Saving puts secrets in the
 * store and the rest in the file, and a refusal by the store leaves the file as it was. The
 * installed store and the recent log lines are shared state, so the fixture sets both up before
 * each test.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "core/fs.h"
#include "core/log.h"
#include "keyring_store/credential_store.h"
#include "platform/paths.h"
#include "settings/settings.h"
#include "support/temp_home.h"

namespace fs = std::filesystem;
using quorlen::keyring_store::CredentialStore;
using quorlen::keyring_store::kService;
using quorlen::keyring_store::MemoryCredentialStore;
using namespace quorlen::settings;

namespace {

// Filters by the tag so that log lines from other parts of the program cannot upset the counts;
// the original order is kept.
std::vector<std::string> settings_log_lines() {
    std::vector<std::string> out;
    for (auto& line : quorlen::log::recent_lines())
        if (line.find("[Settings]") != std::string::npos) out.push_back(line);
    return out;
}

// Binary mode writes the bytes unchanged, which the malformed UTF-8 cases and the exact
// comparisons depend on. The stream closes on return, so the data is there for the next read.
void write_bytes(const fs::path& p, const std::string& bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// The file must exist, as the result is unwrapped without a check.
std::string read_bytes(const fs::path& p) { return *quorlen::read_file(p); }

// Sorted because directory iteration has no fixed order. Only names are returned, and a missing
// folder makes the iterator throw.
std::vector<std::string> folder_entries(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// A credential store that refuses every change.
class RefusingStore final : public CredentialStore {
public:
    // Reading fails too, so this store also serves to test a load with no access to secrets.
    quorlen::Result<std::optional<std::string>> get(std::string_view, std::string_view) override {
        return quorlen::fail("store locked");
    }
    quorlen::Status set(std::string_view, std::string_view, std::string_view) override {
        return quorlen::fail("store locked");
    }
    quorlen::Result<bool> remove(std::string_view, std::string_view) override { return quorlen::fail("store locked"); }
};

class SettingsFileTest : public quorlen::testing::TempHomeTest {
protected:
    SettingsFileTest() {
        // The store member has a default initialiser, so it already exists when this body runs.
        quorlen::keyring_store::install_credential_store(store);
        // Lines left by an earlier test would otherwise be counted in this one.
        quorlen::log::clear_recent_lines();
        path = quorlen::platform::user_data_dir() / "settings.json";
    }
    ~SettingsFileTest() override { quorlen::keyring_store::install_credential_store(nullptr); }

    std::shared_ptr<MemoryCredentialStore> store = std::make_shared<MemoryCredentialStore>();
    fs::path path;
};

}  // namespace

TEST_F(SettingsFileTest, FirstRunGivesDefaultsQuietlyAndWritesNothing) {
    EXPECT_EQ(load_settings(), settings_default());
    EXPECT_TRUE(settings_log_lines().empty());
    // The data folder already exists at this point, and loading adds nothing to it.
    EXPECT_TRUE(folder_entries(path.parent_path()).empty());
}

// For a repeated key the last value wins, so "a" then "b" gives "b". Valid JSON that is not an
// object, such as 42 or null, counts as having no keys and is not treated as corrupt.
TEST_F(SettingsFileTest, UsableFilesMergeOntoDefaultsAndStayUntouched) {
    struct Case {
        const char* text;
        const char* theme;
    } cases[] = {
        {R"({"theme": "dark"})", "dark"},
        {R"({"theme": "a", "theme": "b"})", "b"},
        {"{}", "light"},
        {"[1, 2]", "light"},
        {"42", "light"},
        {"null", "light"},
        {R"({"theme": "dark", "notAKey": {"x": 1}})", "dark"},
    };
    for (const auto& c : cases) {
        write_bytes(path, c.text);
        Settings s = load_settings();
        Settings expected = settings_default();
        expected.theme = c.theme;
        EXPECT_EQ(s, expected) << c.text;
        // Loading does not rewrite a usable file, even when it holds unknown keys or no object.
        EXPECT_EQ(read_bytes(path), c.text);
    }
    EXPECT_TRUE(settings_log_lines().empty());
}

TEST_F(SettingsFileTest, CorruptFilesAreMovedAsideWithoutReplacingEarlierOnesAndDefaultsUsed) {
    // Besides broken syntax, the table has an empty file, a byte order mark, a trailing comma and
    // values of the wrong type. One bad value condemns the whole file: the dark theme beside the
    // quoted port is lost and the defaults are used.
    const std::string cases[] = {
        "{\"theme\": ",
        "",
        "\xEF\xBB\xBF{}",
        R"({"theme": "dark",})",
        R"({"theme": "dark", "obsidianPort": "27124"})",
        R"({"windowBounds": [1, 2, 3]})",
        // Not UTF-8: a broken sequence, an overlong slash, a surrogate, a code point past U+10FFFF.
        "{\"theme\": \"\xC3\x28\"}",
        "\"\xC0\xAF\"",
        "\"\xED\xA0\x80\"",
        "\"\xF4\x90\x80\x80\"",
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const std::string& text = cases[i];
        // Cleared for each case so that lines[0] belongs to the file just loaded.
        quorlen::log::clear_recent_lines();
        write_bytes(path, text);
        EXPECT_EQ(load_settings(), settings_default()) << text;
        EXPECT_FALSE(fs::exists(path)) << text;
        // The first copy takes the plain suffix and later ones the next free number: i = 0 gives
        // settings.json.corrupt, i = 1 gives settings.json.corrupt.1, and i = 9 gives
        // settings.json.corrupt.9.
        const std::string aside = path.string() + ".corrupt" + (i == 0 ? "" : "." + std::to_string(i));
        EXPECT_EQ(read_bytes(aside), text) << "each corrupt file keeps its own copy";
        auto lines = settings_log_lines();
        ASSERT_FALSE(lines.empty()) << text;
        EXPECT_NE(lines[0].find("ERROR quorlen_desktop_lib::settings: [Settings] Corrupt settings.json, resetting to defaults"),
                  std::string::npos)
            << lines[0];
    }
    EXPECT_EQ(read_bytes(path.string() + ".corrupt"), cases[0]) << "the first copy set aside is never overwritten";

    // The next save writes a fresh file and leaves every copy in place.
    ASSERT_TRUE(save_settings(settings_default()));
    // Ten copies set aside plus the new settings.json make 11 entries.
    EXPECT_EQ(folder_entries(path.parent_path()).size(), std::size(cases) + 1);
}

TEST_F(SettingsFileTest, UnreadableFilesStayOnDisk) {
    // A folder in the file's place makes the read itself fail. Its content was never judged, so it
    // is not moved aside as corrupt.
    fs::create_directory(path);
    EXPECT_EQ(load_settings(), settings_default());
    EXPECT_TRUE(fs::is_directory(path));
    ASSERT_EQ(settings_log_lines().size(), 1u);
    EXPECT_NE(settings_log_lines()[0].find("ERROR quorlen_desktop_lib::settings: [Settings] Could not read settings.json: "),
              std::string::npos);
}

TEST_F(SettingsFileTest, SavedDefaultsHaveTheExactFileForm) {
    ASSERT_TRUE(save_settings(settings_default()));
    std::string text = read_bytes(path);
    // The exact size catches changes in spacing, number format or key set that the prefix and
    // suffix checks would miss.
    EXPECT_EQ(text.size(), 890u);
    EXPECT_EQ(text.rfind("{\n  \"theme\": \"light\",\n  \"launchAtStartup\": false,\n", 0), 0u);
    // The text ends at the closing brace, with no newline after it.
    EXPECT_TRUE(text.ends_with(",\n  \"paperPromotionV2\": null\n}"));
    EXPECT_EQ(text.find('\r'), std::string::npos);
    // Also shows that no temporary file remains after a successful save.
    EXPECT_EQ(folder_entries(path.parent_path()), std::vector<std::string>{"settings.json"});

    Settings s;
    // A negative x checks the sign, and the bounds are written as an indented object with named
    // keys.
    s.windowBounds = WindowBounds{-5, 10, 1200, 800};
    ASSERT_TRUE(save_settings(s));
    EXPECT_NE(read_bytes(path).find("  \"windowBounds\": {\n    \"x\": -5,\n    \"y\": 10,\n    \"width\": 1200,\n"
                                    "    \"height\": 800\n  },\n  \"themePreset\": null,\n"),
              std::string::npos);
    EXPECT_EQ(load_settings(), s);
}

// Settings has no place for unknown keys, so they last in the file until a save replaces it with
// the known ones.
TEST_F(SettingsFileTest, UnknownKeysSurviveLoadingButNotTheNextSave) {
    write_bytes(path, R"({"theme": "dark", "legacyKey": 1})");
    Settings s = load_settings();
    EXPECT_NE(read_bytes(path).find("legacyKey"), std::string::npos);
    ASSERT_TRUE(save_settings(s));
    EXPECT_EQ(read_bytes(path).find("legacyKey"), std::string::npos);
    EXPECT_EQ(load_settings().theme, "dark");
}

TEST_F(SettingsFileTest, SecretsLiveInTheCredentialStoreOnly) {
    Settings s;
    s.obsidianApiKey = "obs-key";
    s.googleClientSecret = "g-secret";
    ASSERT_TRUE(save_settings(s));
    std::string text = read_bytes(path);
    EXPECT_EQ(text.find("obs-key"), std::string::npos);
    EXPECT_EQ(text.find("g-secret"), std::string::npos);
    // The key stays in the file with an empty value, so the file keeps its full set of keys.
    EXPECT_NE(text.find("\"obsidianApiKey\": \"\""), std::string::npos);
    EXPECT_EQ(store->get(kService, kObsidianApiKeyAccount)->value_or(""), "obs-key");
    EXPECT_EQ(store->get(kService, kGoogleClientSecretAccount)->value_or(""), "g-secret");
    // Equality holds because loading fills the two empty keys from the store.
    EXPECT_EQ(load_settings(), s);

    // Emptying a secret removes its entry.
    s.googleClientSecret.clear();
    ASSERT_TRUE(save_settings(s));
    // The entry is gone altogether, rather than stored as an empty string.
    EXPECT_FALSE(store->get(kService, kGoogleClientSecretAccount)->has_value());
    EXPECT_EQ(load_settings(), s);

    // A key left in the file by an older version is used, and the next save moves it.
    write_bytes(path, R"({"obsidianApiKey": "from-file"})");
    Settings loaded = load_settings();
    EXPECT_EQ(loaded.obsidianApiKey, "from-file");
    ASSERT_TRUE(save_settings(loaded));
    EXPECT_EQ(read_bytes(path).find("from-file"), std::string::npos);
    EXPECT_EQ(store->get(kService, kObsidianApiKeyAccount)->value_or(""), "from-file");
}

// A store that counts its reads, in front of the fixture's memory store.
class CountingStore final : public CredentialStore {
public:
    // Calls are passed on to the inner store, so entries that tests put there directly can be read
    // through this one without being counted.
    explicit CountingStore(std::shared_ptr<CredentialStore> inner) : inner_(std::move(inner)) {}
    quorlen::Result<std::optional<std::string>> get(std::string_view service, std::string_view account) override {
        // Reads alone are counted; set and remove pass through without touching the number.
        ++reads;
        return inner_->get(service, account);
    }
    quorlen::Status set(std::string_view service, std::string_view account, std::string_view secret) override {
        return inner_->set(service, account, secret);
    }
    quorlen::Result<bool> remove(std::string_view service, std::string_view account) override {
        return inner_->remove(service, account);
    }
    int reads = 0;

private:
    std::shared_ptr<CredentialStore> inner_;
};

// The store holds both secrets, but the file already has a googleClientSecret. The first lock
// therefore looks up just the empty obsidianApiKey, which makes one read, and the file's value is
// not replaced by "stored-secret".
TEST_F(SettingsFileTest, PendingSecretsAreReadOnTheRecordsFirstLockOnly) {
    ASSERT_TRUE(store->set(kService, kObsidianApiKeyAccount, "obs-key"));
    ASSERT_TRUE(store->set(kService, kGoogleClientSecretAccount, "stored-secret"));
    write_bytes(path, R"({"theme": "dark", "googleClientSecret": "from-file"})");
    auto counting = std::make_shared<CountingStore>(store);
    quorlen::keyring_store::install_credential_store(counting);

    // A record loaded without secrets has to be marked Pending, since that mark is what makes the
    // first lock fetch them.
    SettingsState state(load_settings_without_secrets(), SettingsRecord::Secrets::Pending);
    EXPECT_EQ(counting->reads, 0) << "loading the record leaves the store alone";
    {
        auto lock = state.settings.lock();
        ASSERT_TRUE(lock);
        EXPECT_EQ((*lock)->theme, "dark");
        EXPECT_EQ((*lock)->obsidianApiKey, "obs-key") << "an empty key is filled before anyone sees it";
        EXPECT_EQ((*lock)->googleClientSecret, "from-file") << "a key the file held is kept";
    }
    EXPECT_EQ(counting->reads, 1);
    ASSERT_TRUE(state.settings.lock());
    EXPECT_EQ(counting->reads, 1) << "read once";
    // The lock on the left reads nothing more, while load_settings() makes one read of its own and
    // brings the count to 2.
    EXPECT_EQ(**state.settings.lock(), load_settings()) << "the same record as an eager load";

    // Without the Pending argument the record counts as complete, so its empty secrets are left as
    // they are.
    SettingsState filled(settings_default());
    ASSERT_TRUE(filled.settings.lock());
    EXPECT_EQ(counting->reads, 2) << "a record made filled never reads (the eager load above read once)";
}

TEST_F(SettingsFileTest, ARefusedSecretWritesNothing) {
    // Saved while the memory store is still installed, so that there is an old file to compare
    // with after the refusal.
    ASSERT_TRUE(save_settings(settings_default()));
    quorlen::keyring_store::install_credential_store(std::make_shared<RefusingStore>());
    Settings s;
    s.theme = "dark";
    s.obsidianApiKey = "k";
    auto r = save_settings(s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "store locked");
    // The theme needed no store, yet it is not written either, because the refused secret stops
    // the save before the file is replaced.
    EXPECT_EQ(read_bytes(path).find("dark"), std::string::npos);
    // A store that cannot be read leaves the secret keys empty at load.
    EXPECT_EQ(load_settings(), settings_default());
}

TEST_F(SettingsFileTest, AFailedReplaceKeepsTheOldFileAndLeavesNoTemporaryFile) {
    fs::create_directory(path);  // the rename cannot replace a folder
    // A file inside shows that the folder's content survives the failed save as well.
    write_bytes(path / "inside", "kept");
    auto r = save_settings(settings_default());
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().empty());
    EXPECT_EQ(read_bytes(path / "inside"), "kept");
    // The data folder lists nothing but settings.json, so the failed save removed what it had
    // written.
    EXPECT_EQ(folder_entries(path.parent_path()), std::vector<std::string>{"settings.json"});
}

TEST_F(SettingsFileTest, ADeletedDataFolderComesBackWithTheNextSaveAndBothAreTheOwnersOnly) {
    ASSERT_TRUE(save_settings(settings_default()));
    // Removes the data folder itself, not just the file, so the next save has to create both.
    fs::remove_all(path.parent_path());
    Settings s;
    s.theme = "dark";
    ASSERT_TRUE(save_settings(s));
    EXPECT_EQ(load_settings().theme, "dark");
    // Compared for equality, so any group or other permission fails the test: the folder is 0700
    // and the file 0600.
    EXPECT_EQ(fs::status(path.parent_path()).permissions(), fs::perms::owner_all);
    EXPECT_EQ(fs::status(path).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    // Saving over a file that an earlier version left readable to everyone makes it private too.
    fs::permissions(path, fs::perms::group_read | fs::perms::others_read, fs::perm_options::add);
    ASSERT_TRUE(save_settings(s));
    EXPECT_EQ(fs::status(path).permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

// Runs against the real Secret Service daemon that scripts/test.sh starts.
TEST_F(SettingsFileTest, SecretsRoundTripThroughTheSecretService) {
    // Drops the fixture's memory store in favour of the default one, which must happen before the
    // reference below is taken.
    quorlen::keyring_store::install_credential_store(nullptr);
    auto& real = quorlen::keyring_store::credential_store();
    Settings s;
    // The last two bytes are one accented letter in UTF-8, to show that text beyond ASCII comes
    // back unchanged.
    s.googleClientSecret = "real-secret \xC3\xA9";
    auto saved = save_settings(s);
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(real.get(kService, kGoogleClientSecretAccount)->value_or(""), "real-secret \xC3\xA9");
    EXPECT_EQ(read_bytes(path).find("real-secret"), std::string::npos);
    EXPECT_EQ(load_settings(), s);
    // Saving empty secrets deletes the entry, so this both tests removal and leaves nothing behind
    // in the daemon.
    ASSERT_TRUE(save_settings(settings_default()));
    EXPECT_FALSE(real.get(kService, kGoogleClientSecretAccount)->has_value());
}
