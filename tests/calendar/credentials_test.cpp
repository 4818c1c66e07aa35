/*
 * Checks how calendar tokens are stored per provider word and how the status and disconnect
 * commands read and clear them. One test goes through the session's Secret Service and proves the
 * entry names by reading them past the keyring functions; the others use the CalendarTest fixture,
 * where store() plants entries and entry() reads them back. Disconnecting touches three places,
 * the entries, the settings record in memory and the settings file, and the last test follows all
 * three.
 */
#include "calendar/credentials.h"

#include <fstream>
#include <sstream>

#include "calendar_test_util.h"
#include "platform/paths.h"

namespace quorlen::testing {
namespace {

using calendar::keyring_delete_token;
using calendar::keyring_get_token;
using calendar::keyring_set_token;

class CredentialsTest : public CalendarTest {
protected:
    // Opens the file anew on each call, so a caller can compare the text before and after a
    // command.
    std::string settings_text() {
        std::ifstream in(settings::settings_file_path());
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
};

// The real Secret Service of the test session. The Google access-token entry is left to the
// console tool's test, which uses it at the same time; the names come from one function.
TEST(CalendarCredentialsKeyring, EntriesLiveInTheSecretServiceUnderTheirExactNames) {
    keyring_store::install_credential_store(nullptr);
    auto& store = keyring_store::credential_store();
    // A trial write decides whether the test can run at all; the probe entry is removed at once so
    // that none stays behind.
    if (!store.set(keyring_store::kService, "quorlen-calendar-test-probe", "x"))
        GTEST_SKIP() << "no Secret Service in this session";
    (void)store.remove(keyring_store::kService, "quorlen-calendar-test-probe");

    // The service keeps entries after the process ends, so leftovers of an earlier run must go
    // first. Otherwise the nullopt check for google's refresh_token below could fail on an old
    // value.
    for (const char* provider : {"microsoft", "Google", "apple"})
        for (const char* key : {"access_token", "refresh_token", "email"}) keyring_delete_token(provider, key);
    for (const char* key : {"refresh_token", "email"}) keyring_delete_token("google", key);

    ASSERT_TRUE(keyring_set_token("microsoft", "access_token", "ms-token \u00e9"));
    ASSERT_TRUE(keyring_set_token("Google", "refresh_token", "capital"));
    ASSERT_TRUE(keyring_set_token("google", "email", "me@gmail.test"));
    // Read through the store itself, not keyring_get_token, which would agree with
    // keyring_set_token even if both built a wrong name. The account is "quorlen-", the provider
    // word as given, "-" and the key.
    EXPECT_EQ(store.get(keyring_store::kService, "quorlen-microsoft-access_token").value(), "ms-token \u00e9");
    EXPECT_EQ(store.get(keyring_store::kService, "quorlen-Google-refresh_token").value(), "capital");
    EXPECT_EQ(keyring_get_token("google", "refresh_token"), std::nullopt) << "\"Google\" and \"google\" are two words";
    EXPECT_EQ(keyring_get_token("Google", "refresh_token"), "capital");
    EXPECT_EQ(keyring_get_token("google", "email"), "me@gmail.test");
    // A second set on the same entry overwrites the first value instead of failing.
    ASSERT_TRUE(keyring_set_token("microsoft", "access_token", "replaced"));
    EXPECT_EQ(keyring_get_token("microsoft", "access_token"), "replaced");

    keyring_delete_token("Google", "refresh_token");
    keyring_delete_token("Google", "refresh_token");  // absent: ignored
    EXPECT_EQ(keyring_get_token("Google", "refresh_token"), std::nullopt);
    EXPECT_EQ(keyring_get_token("google", "email"), "me@gmail.test");
    // Removes what this test wrote, so the user's session keeps no test entries.
    keyring_delete_token("microsoft", "access_token");
    keyring_delete_token("google", "email");
    EXPECT_EQ(keyring_get_token("microsoft", "access_token"), std::nullopt);
}

TEST_F(CredentialsTest, StatusCommands) {
    EXPECT_EQ(dump_json(ok("calendar_get_status")), R"({"google":false,"microsoft":false,"apple":false})");
    // Apple gets a token here and is still reported as false below, while the same kind of entry
    // turns google to true.
    store("apple", "access_token", "a");
    store("google", "access_token", "g");
    EXPECT_EQ(dump_json(ok("calendar_get_status")), R"({"google":true,"microsoft":false,"apple":false})");

    // Microsoft has an address stored but no token, so it is not connected and its address stays
    // null. "Google" with a capital reads other entries than "google" and finds none.
    struct Case {
        const char* provider;
        const char* expected;
    } cases[] = {
        {"google", R"({"isConnected":true,"accountEmail":null,"lastSyncedAt":null})"},
        {"microsoft", R"({"isConnected":false,"accountEmail":null,"lastSyncedAt":null})"},
        {"Google", R"({"isConnected":false,"accountEmail":null,"lastSyncedAt":null})"},
    };
    store("microsoft", "email", "only@mail.test");  // an address without a token is not consulted
    for (const auto& c : cases)
        EXPECT_EQ(dump_json(ok("calendar_get_connection_status", {{"provider", c.provider}})), c.expected) << c.provider;
    store("google", "email", "me@gmail.test");
    EXPECT_EQ(ok("calendar_get_connection_status", {{"provider", "google"}})["accountEmail"], "me@gmail.test");
    // A provider of the wrong type and a missing one both fail with a message that names the
    // argument.
    EXPECT_NE(err("calendar_get_connection_status", {{"provider", 3}}).find("provider"), std::string::npos);
    EXPECT_NE(err("calendar_disconnect").find("provider"), std::string::npos);
}

TEST_F(CredentialsTest, DisconnectDeletesOneWordsEntriesAndRewritesTheSettings) {
    for (const char* key : {"access_token", "refresh_token", "email"}) {
        store("google", key, "g");
        store("microsoft", key, "m");
    }
    {
        // The inner block releases the settings lock before calendar_disconnect runs, since the
        // command has to change the same record.
        auto lock = states.get<settings::SettingsState>()->settings.lock();
        (*lock)->googleCalendarEmail = "me@gmail.test";
        (*lock)->microsoftCalendarEmail = "me@contoso.test";
    }
    auto file = settings::settings_file_path();
    // With the file gone, its presence after the command proves that the command wrote it.
    std::filesystem::remove(file);

    // "Google" matches neither an entry nor an address in the settings, so google's token and
    // address survive. The command still succeeds and still writes the file.
    EXPECT_EQ(ok("calendar_disconnect", {{"provider", "Google"}}), nullptr);
    EXPECT_TRUE(std::filesystem::exists(file)) << "written for any word";
    EXPECT_EQ(entry("google", "access_token"), "g");
    EXPECT_EQ(current_settings().googleCalendarEmail, "me@gmail.test");

    EXPECT_EQ(ok("calendar_disconnect", {{"provider", "microsoft"}}), nullptr);
    for (const char* key : {"access_token", "refresh_token", "email"}) {
        EXPECT_FALSE(entry("microsoft", key)) << key;
        EXPECT_EQ(entry("google", key), "g") << key;
    }
    EXPECT_EQ(current_settings().microsoftCalendarEmail, std::nullopt);
    EXPECT_EQ(current_settings().googleCalendarEmail, "me@gmail.test");
    // The cleared address is written as an explicit null; the key is not left out of the file.
    EXPECT_NE(settings_text().find("\"microsoftCalendarEmail\": null"), std::string::npos);

    // A poisoned settings lock: the entries go, the record and the file stay.
    std::string before = settings_text();
    // From here the settings cannot be updated, yet disconnecting still returns null and deletes
    // the entries. Poisoning has to come last, because the checks above need a usable lock.
    states.get<settings::SettingsState>()->settings.lock()->poison();
    EXPECT_EQ(ok("calendar_disconnect", {{"provider", "google"}}), nullptr);
    EXPECT_FALSE(entry("google", "access_token"));
    EXPECT_EQ(settings_text(), before);
}

}  // namespace
}  // namespace quorlen::testing
