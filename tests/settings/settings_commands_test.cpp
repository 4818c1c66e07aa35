/*
 * Runs the settings commands by name through a Dispatcher and checks what each call leaves in
 * three places: the JSON reply, the record held in SettingsState, and settings.json in the
 * temporary home. A fixture wires the app services, registers the commands and puts a default
 * record in the managed states. Tests then go through call() or call_error() and compare current()
 * with file_record(). Failed saves are provoked by putting a folder where the file belongs. The
 * installed credential store is shared beyond the fixture, so the destructor resets it.
 */
#include <gtest/gtest.h>

#include <gmock/gmock.h>

#include "core/fs.h"
#include "keyring_store/credential_store.h"
#include "lib/command.h"
#include "platform/paths.h"
#include "settings/settings.h"
#include "support/temp_home.h"

namespace fs = std::filesystem;
using quorlen::Json;
using namespace quorlen::lib;
using namespace quorlen::settings;

namespace {

// Members are built in declaration order, so the services come before app, and registry and app
// before the dispatcher that takes them. Moving a field can break the constructor's initialiser
// list.
class SettingsCommandsTest : public quorlen::testing::TempHomeTest {
protected:
    SettingsCommandsTest() : app(states, events, runtime, host), dispatcher(registry, app) {
        // A memory store keeps saves away from the desktop keyring; installing nullptr in the
        // destructor puts the default store back.
        quorlen::keyring_store::install_credential_store(std::make_shared<quorlen::keyring_store::MemoryCredentialStore>());
        register_commands(registry);
        // The managed states own the record, and the pointer is kept so that tests can lock it
        // directly. It starts from defaults and does not load the file.
        state = &states.emplace<SettingsState>(settings_default());
        path = quorlen::platform::user_data_dir() / "settings.json";
    }
    ~SettingsCommandsTest() override { quorlen::keyring_store::install_credential_store(nullptr); }

    // The first star unwraps the lock result and the second reaches the record through the guard.
    // The guard lives until the copy is made, so this must not be used once the lock is poisoned.
    Settings current() { return **state->settings.lock(); }
    // A failed command records a test failure and gives null JSON. Since null is also the normal
    // reply of commands that return nothing, the EXPECT_TRUE here is what tells the two apart.
    Json call(const char* name, Json args = Json::object()) {
        auto r = dispatcher.invoke(name, std::move(args));
        EXPECT_TRUE(r) << name << ": " << r.error();
        return r ? *r : Json();
    }
    std::string call_error(const char* name, Json args = Json::object()) {
        auto r = dispatcher.invoke(name, std::move(args));
        EXPECT_FALSE(r) << name;
        return r ? "" : r.error();
    }
    // Decodes the file without load_settings, so secrets are not filled in from the credential
    // store. The file must exist and decode, because none of the three results is checked.
    Settings file_record() { return *deserialize_settings(*quorlen::parse_json(*quorlen::read_file(path))); }

    ManagedStates states;
    quorlen::EventBus events;
    quorlen::Runtime runtime{1};
    HostServices host;
    AppHandle app;
    CommandRegistry registry;
    Dispatcher dispatcher;
    SettingsState* state = nullptr;
    fs::path path;
};

// Matches the shape of a UTC time in whole seconds, such as 2026-01-01T00:00:00Z, and not its
// value.
const auto kStamp = ::testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z");

}  // namespace

TEST_F(SettingsCommandsTest, GetSettingsAnswersTheWholeRecord) {
    EXPECT_EQ(call("get_settings"), serialize_settings(settings_default()));
    // A new field would change both sides of the comparison above, so the number of keys is pinned
    // separately.
    EXPECT_EQ(call("get_settings").size(), 32u);
}

TEST_F(SettingsCommandsTest, UpdateSettingsMergesShallowlyAndSaves) {
    // The four numbers become a JSON array, which is decoded by position as x, y, width, height.
    // get_settings later answers with the object form.
    EXPECT_EQ(call("update_settings", {{"settings", {{"theme", "dark"}, {"windowBounds", {1, 2, 800, 600}}}}}), nullptr);
    Settings expected = settings_default();
    expected.theme = "dark";
    expected.windowBounds = WindowBounds{1, 2, 800, 600};
    EXPECT_EQ(current(), expected);
    EXPECT_EQ(file_record(), expected);
    EXPECT_EQ(call("get_settings"), serialize_settings(expected));

    // null clears optional values; unknown keys are dropped but the file is still rewritten.
    call("update_settings", {{"settings", {{"windowBounds", nullptr}, {"googleCalendarEmail", nullptr}}}});
    // googleCalendarEmail was already null in the defaults, so the bounds are the one value that
    // changes.
    expected.windowBounds.reset();
    EXPECT_EQ(current(), expected);
    // With the earlier file gone, file_record() can succeed only if the next command writes a new
    // one.
    fs::remove(path);
    call("update_settings", {{"settings", {{"noSuchKey", 1}}}});
    EXPECT_EQ(current(), expected);
    EXPECT_EQ(file_record(), expected);

    // A value that is not an object changes nothing yet saves.
    for (Json arg : {Json::array({1}), Json(nullptr), Json("dark")}) {
        fs::remove(path);
        EXPECT_EQ(call("update_settings", {{"settings", arg}}), nullptr);
        EXPECT_EQ(file_record(), expected);
    }
    // Time fields are plain strings to this command, so text that is no time is accepted as it
    // stands.
    call("update_settings", {{"settings", {{"tourCompletedAt", "not a time"}}}});
    EXPECT_EQ(current().tourCompletedAt, "not a time");
}

TEST_F(SettingsCommandsTest, UpdateSettingsRefusalsChangeNothing) {
    // The valid theme travels with a bad llmEnabled to show that an update is applied whole or not
    // at all; the record is compared with the defaults below.
    EXPECT_EQ(call_error("update_settings", {{"settings", {{"theme", "dark"}, {"llmEnabled", "true"}}}}),
              "llmEnabled: invalid type: string \"true\", expected a boolean");
    EXPECT_EQ(call_error("update_settings", {{"settings", {{"theme", nullptr}}}}),
              "theme: invalid type: null, expected a string");
    // Leaving out the argument is an error, whereas passing null for it is accepted and still
    // saves.
    EXPECT_EQ(call_error("update_settings"),
              "invalid args `settings` for command `update_settings`: command update_settings missing required key "
              "settings");
    EXPECT_EQ(current(), settings_default());
    EXPECT_FALSE(fs::exists(path));

    // A failed save leaves the old record in memory.
    fs::create_directory(path);
    EXPECT_FALSE(call_error("update_settings", {{"settings", {{"theme", "dark"}}}}).empty());
    // update_settings keeps the new record only after the save succeeds, unlike the tour markers
    // below.
    EXPECT_EQ(current().theme, "light");
}

TEST_F(SettingsCommandsTest, TourAndHintMarkers) {
    EXPECT_EQ(call("tour_get_state"), (Json{{"completedAt", nullptr}, {"skippedAt", nullptr}}));
    EXPECT_EQ(call("hints_get_state"), (Json{{"transcriptDrawerSeen", nullptr}}));

    EXPECT_EQ(call("tour_mark_completed"), nullptr);
    // Marking the tour skipped does not clear the completed stamp, so both are present afterwards.
    EXPECT_EQ(call("tour_mark_skipped"), nullptr);
    EXPECT_EQ(call("hint_mark_transcript_drawer_seen"), nullptr);
    Json tour = call("tour_get_state");
    // rfind with position 0 is a prefix test, here making sure that completedAt is written first.
    EXPECT_EQ(quorlen::dump_json(tour).rfind(R"({"completedAt":)", 0), 0u);
    EXPECT_THAT(tour["completedAt"].get<std::string>(), kStamp) << tour;
    EXPECT_THAT(tour["skippedAt"].get<std::string>(), kStamp) << tour;
    EXPECT_THAT(call("hints_get_state")["transcriptDrawerSeen"].get<std::string>(), kStamp);
    EXPECT_EQ(file_record(), current());

    EXPECT_EQ(call("tour_reset"), nullptr);
    EXPECT_EQ(call("tour_get_state"), (Json{{"completedAt", nullptr}, {"skippedAt", nullptr}}));
    // tour_reset clears the two tour stamps and leaves the hint stamp alone.
    EXPECT_TRUE(file_record().hintTranscriptDrawerSeen.has_value());
    EXPECT_FALSE(file_record().tourCompletedAt.has_value());

    // A marker whose save fails reports it but keeps the change in memory.
    fs::remove(path);
    fs::create_directory(path);
    EXPECT_FALSE(call_error("tour_mark_completed").empty());
    EXPECT_TRUE(call("tour_get_state")["completedAt"].is_string());
}

// The limits are inclusive: x and y from -10000, width from 400, height from 300. The first row
// sits on all four limits and is stored; the next four each miss one limit by 1 and are ignored
// without an error.
TEST_F(SettingsCommandsTest, SaveWindowBoundsKeepsOnlyPlausibleGeometry) {
    struct Case {
        int x, y, width, height;
        bool stored;
    } cases[] = {
        {-10000, -10000, 400, 300, true}, {-10001, 0, 800, 600, false}, {0, -10001, 800, 600, false},
        {0, 0, 399, 600, false},          {0, 0, 800, 299, false},       {50, 60, 1920, 1080, true},
    };
    for (const auto& c : cases) {
        // Taken before the call because ignored geometry must leave the previous bounds in place.
        // After the row with x = -10001, the bounds are still -10000, -10000, 400, 300.
        auto before = current().windowBounds;
        EXPECT_EQ(call("save_window_bounds", {{"x", c.x}, {"y", c.y}, {"width", c.width}, {"height", c.height}}), nullptr);
        auto expected = c.stored ? std::optional<WindowBounds>(WindowBounds{c.x, c.y, static_cast<std::uint32_t>(c.width),
                                                                            static_cast<std::uint32_t>(c.height)})
                                 : before;
        EXPECT_EQ(current().windowBounds, expected) << c.x << "," << c.y << "," << c.width << "," << c.height;
        if (c.stored) {
            EXPECT_EQ(file_record().windowBounds, expected);
        }
    }
    // A number that does not fit the argument type is reported, while one that fits but is
    // implausible is dropped silently.
    EXPECT_EQ(call_error("save_window_bounds", {{"x", 0}, {"y", 0}, {"width", -1}, {"height", 600}}),
              "invalid args `width` for command `save_window_bounds`: invalid value: integer `-1`, expected u32");
    EXPECT_EQ(call_error("save_window_bounds", {{"x", 0.5}, {"y", 0}, {"width", 800}, {"height", 600}}),
              "invalid args `x` for command `save_window_bounds`: invalid type: floating point `0.5`, expected i32");

    // A failed save is not reported; the bounds stay in memory.
    fs::remove(path);
    fs::create_directory(path);
    EXPECT_EQ(call("save_window_bounds", {{"x", 1}, {"y", 2}, {"width", 500}, {"height", 400}}), nullptr);
    EXPECT_EQ(current().windowBounds, (WindowBounds{1, 2, 500, 400}));
}

TEST_F(SettingsCommandsTest, APoisonedLockStopsReadersAndWriters) {
    {
        // The guard has to go out of scope before the commands below take the same lock; the
        // poison mark outlasts it.
        auto lock = state->settings.lock();
        ASSERT_TRUE(lock);
        lock->poison();
    }
    // Readers and writers word the same condition differently, so the two groups are checked
    // apart.
    for (const char* reader : {"get_settings", "tour_get_state", "hints_get_state"})
        EXPECT_EQ(call_error(reader), "settings mutex poisoned") << reader;
    for (const char* writer : {"tour_mark_completed", "tour_mark_skipped", "tour_reset", "hint_mark_transcript_drawer_seen"})
        EXPECT_EQ(call_error(writer), "poisoned lock: another task failed inside") << writer;
    EXPECT_EQ(call_error("update_settings", {{"settings", {{"theme", "dark"}}}}),
              "poisoned lock: another task failed inside");
    // Although this command keeps quiet about a failed save, it does report a poisoned lock.
    EXPECT_EQ(call_error("save_window_bounds", {{"x", 1}, {"y", 2}, {"width", 500}, {"height", 400}}),
              "poisoned lock: another task failed inside");
    EXPECT_FALSE(fs::exists(path));
}

TEST_F(SettingsCommandsTest, WithoutTheStateTheCommandsNameTheirField) {
    // The same registry works with a second app handle because a command looks up its state when
    // invoked, not when registered.
    ManagedStates empty;
    AppHandle bare(empty, events, runtime, host);
    Dispatcher d(registry, bare);
    auto r = d.invoke("get_settings");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(),
              "state not managed for field `state` on command `get_settings`. You must call `.manage()` before using "
              "this command");
}

namespace {
// A credential store that cannot be reached at all (no session bus, locked keyring).
class UnreachableStore final : public quorlen::keyring_store::CredentialStore {
public:
    quorlen::Result<std::optional<std::string>> get(std::string_view, std::string_view) override {
        return quorlen::fail("no secret service");
    }
    quorlen::Status set(std::string_view, std::string_view, std::string_view) override {
        return quorlen::fail("no secret service");
    }
    quorlen::Result<bool> remove(std::string_view, std::string_view) override { return quorlen::fail("no secret service"); }
};
}  // namespace

// Saving unchanged secrets succeeds even when the store fails every call. Changing
// googleClientSecret from empty to "s" needs the store, so its error comes back and the theme sent
// along with it is dropped too.
TEST_F(SettingsCommandsTest, SettingsSaveWithoutACredentialStoreUnlessASecretChanges) {
    quorlen::keyring_store::install_credential_store(std::make_shared<UnreachableStore>());
    call("update_settings", {{"settings", {{"theme", "dark"}}}});
    call("tour_mark_completed");
    EXPECT_EQ(file_record().theme, "dark");

    EXPECT_EQ(call_error("update_settings", {{"settings", {{"googleClientSecret", "s"}, {"theme", "paper"}}}}),
              "no secret service");
    EXPECT_EQ(current().theme, "dark");
    EXPECT_EQ(current().googleClientSecret, "");
}

TEST_F(SettingsCommandsTest, ASecretLeftInTheFileMovesToTheStoreWithTheNextCommandSave) {
    // The test keeps its own pointer so that it can look into the store after the command has
    // saved.
    auto store = std::make_shared<quorlen::keyring_store::MemoryCredentialStore>();
    quorlen::keyring_store::install_credential_store(store);
    ASSERT_TRUE(quorlen::write_file_atomic(path, R"({"obsidianApiKey": "from-file"})"));
    **state->settings.lock() = load_settings();

    // This command touches no secret itself; the move happens because it saves the whole record.
    call("tour_mark_completed");
    EXPECT_EQ(quorlen::read_file(path)->find("from-file"), std::string::npos);
    EXPECT_EQ(store->get(quorlen::keyring_store::kService, kObsidianApiKeyAccount)->value_or(""), "from-file");
    EXPECT_EQ(load_settings().obsidianApiKey, "from-file");
}
