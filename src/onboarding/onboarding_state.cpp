// The first-run state: the single row 'default' of the settings table.
#include <array>

#include "core/json_record.h"
#include "core/log.h"
#include "lib/command.h"
#include "onboarding/onboarding.h"

namespace quorlen::onboarding {
namespace {

// Decides whether the first run is still needed and writes its outcome to the settings row
// 'default'. onboarding_complete decodes its argument into this struct, logs a redacted copy,
// checks four fields against fixed words and then stores all twelve choices in one UPDATE, so a
// refused value leaves the row untouched. The writing commands share update_row, which locks the
// connection and wraps a single statement in its own transaction. onboarding_is_required reads the
// two columns that completion sets and onboarding_reset clears.
struct OnboardingResult {
    std::string ai_engine, llm_provider;
    std::optional<std::string> llm_model, transcription_engine;
    bool transcription_local_pairing = false, download_on_wifi_only = false, key_verified = false;
    std::string theme_preset;
    std::optional<std::string> theme_tokens_override;
    std::string typography_preset, mode;
    bool show_welcome_card = false;
};

// Three fields may be absent: llm_model, transcription_engine and theme_tokens_override. The
// booleans have to be present although the struct gives them a default. The error text of a failed
// read ends up in the ArgumentError that onboarding_complete throws.
Result<OnboardingResult> read_result(const Json& value) {
    auto rec = QTRY(JsonRecord::open(value, "struct OnboardingResult",
                                     {"ai_engine", "llm_provider", "llm_model", "transcription_engine",
                                      "transcription_local_pairing", "download_on_wifi_only", "key_verified",
                                      "theme_preset", "theme_tokens_override", "typography_preset", "mode",
                                      "show_welcome_card"}));
    OnboardingResult r;
    r.ai_engine = QTRY(rec.required<std::string>("ai_engine"));
    r.llm_provider = QTRY(rec.required<std::string>("llm_provider"));
    r.llm_model = QTRY(rec.optional<std::string>("llm_model"));
    r.transcription_engine = QTRY(rec.optional<std::string>("transcription_engine"));
    r.transcription_local_pairing = QTRY(rec.required<bool>("transcription_local_pairing"));
    r.download_on_wifi_only = QTRY(rec.required<bool>("download_on_wifi_only"));
    r.key_verified = QTRY(rec.required<bool>("key_verified"));
    r.theme_preset = QTRY(rec.required<std::string>("theme_preset"));
    r.theme_tokens_override = QTRY(rec.optional<std::string>("theme_tokens_override"));
    r.typography_preset = QTRY(rec.required<std::string>("typography_preset"));
    r.mode = QTRY(rec.required<std::string>("mode"));
    r.show_welcome_card = QTRY(rec.required<bool>("show_welcome_card"));
    return r;
}


// The size test has to come first. For "mode" and "_secret" the difference 4 - 7 would wrap to a
// huge unsigned number and substr would throw.
bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The logged copy of the choices: keys sorted, and anything that looks like a credential hidden.
std::string redacted_payload(const OnboardingResult& r) {
    // Absent optionals are written as null, so the payload has the same twelve keys each time.
    // Both arms of the conditionals are wrapped in json because they need a common type.
    nlohmann::json j = {{"ai_engine", r.ai_engine},
                        {"llm_provider", r.llm_provider},
                        {"llm_model", r.llm_model ? nlohmann::json(*r.llm_model) : nlohmann::json(nullptr)},
                        {"transcription_engine", r.transcription_engine ? nlohmann::json(*r.transcription_engine) : nlohmann::json(nullptr)},
                        {"transcription_local_pairing", r.transcription_local_pairing},
                        {"download_on_wifi_only", r.download_on_wifi_only},
                        {"key_verified", r.key_verified},
                        {"theme_preset", r.theme_preset},
                        {"theme_tokens_override", r.theme_tokens_override ? nlohmann::json(*r.theme_tokens_override) : nlohmann::json(nullptr)},
                        {"typography_preset", r.typography_preset},
                        {"mode", r.mode},
                        {"show_welcome_card", r.show_welcome_card}};
    // The test looks at the end of the key and not at the value: key_verified stays readable,
    // while a field added with a name ending in _key would be hidden.
    for (auto& [key, value] : j.items())
        if (ends_with(key, "_key") || ends_with(key, "_secret") || ends_with(key, "_token")) value = "[REDACTED]";
    // dump throws when a string is not valid UTF-8. Catching it here keeps a log line from failing
    // the command.
    try {
        return j.dump();
    } catch (const std::exception& e) {
        return std::string("<serialisation error: ") + e.what() + ">";
    }
}

// The list of words grows while the loop searches and is complete only when nothing matched, which
// is when the message needs it. For mode with the value blue the text ends in "Must be one of:
// dark, light". The comparison is exact, so Dark is refused too.
Status check_word(const char* field, const std::string& value, std::initializer_list<const char*> accepted) {
    std::string list;
    for (const char* word : accepted) {
        if (value == word) return {};
        if (!list.empty()) list += ", ";
        list += word;
    }
    return fail(fmt::format("Invalid {} '{}'. Must be one of: {}", field, value, list));
}

// BEGIN, the one update, COMMIT; each failure is logged with the command's context when `name`
// is given, and answered with the database's text alone.
template <class Bind>
Status update_row(db::DbState& state, const char* name, std::string_view sql, Bind&& bind) {
    // The guard lives until the function returns, so no other holder of this lock can run a
    // statement between BEGIN and COMMIT.
    auto conn = state.conn.lock();
    if (!conn) {
        if (name) log::error(kLogTarget, "{}: failed to lock DB: {}", name, conn.error());
        return fail(conn.error());
    }
    auto& c = **conn;
    auto logged = [&](const char* step, const std::string& text) {
        if (name) log::error(kLogTarget, "{}: {}: {}", name, step, text);
        return fail(text);
    };
    auto rollback = [&] {
        // SQLite ends the transaction by itself on some errors, and a ROLLBACK without one would
        // fail. The result is dropped so that the first error is the one reported.
        if (c.in_transaction()) (void)c.exec("ROLLBACK");
    };
    // Nothing was opened when this fails, so there is nothing to roll back.
    if (auto begun = c.exec("BEGIN DEFERRED"); !begun) return logged("begin transaction failed", begun.error());
    auto stmt = c.prepare(sql);
    // A failed prepare is turned into the same kind of result as a failed run, so one branch below
    // handles both. The comma operator binds the values before the statement runs, and bind is not
    // called at all without a statement.
    Result<int> ran = stmt ? (bind(*stmt), stmt->run()) : Result<int>(fail(stmt.error()));
    if (!ran) {
        auto text = ran.error();
        if (name) log::error(kLogTarget, "{}: UPDATE failed: {}", name, text);
        rollback();
        return fail(text);
    }
    // A COMMIT can fail and leave the transaction open. Without the rollback the next BEGIN on
    // this shared connection would fail as well.
    if (auto committed = c.exec("COMMIT"); !committed) {
        rollback();
        return logged("commit failed", committed.error());
    }
    return {};
}

}  // namespace

Result<bool> onboarding_is_required(db::DbState& state) {
    log::info(kLogTarget, "onboarding_is_required: entry");
    auto conn = state.conn.lock();
    if (!conn) {
        log::error(kLogTarget, "onboarding_is_required: failed to lock DB: {}", conn.error());
        return fail(conn.error());
    }
    // The first matching case wins. A NULL in onboarding_completed matches neither comparison and
    // falls through to onboarded_at: with a time there the answer is 0, without one it is 1.
    // onboarding_dismissed_at is not looked at, so dismissing alone does not change the answer.
    auto value = (*conn)->query_int(
        "SELECT CASE WHEN onboarding_completed = 1 THEN 0 WHEN onboarding_completed = TRUE THEN 0 "
        "WHEN onboarded_at IS NOT NULL THEN 0 ELSE 1 END FROM settings WHERE id = 'default'");
    // The CASE cannot yield NULL, so an empty optional means that the row 'default' is absent.
    // That is reported as an error and not taken as "required".
    std::string error = !value ? value.error() : (!*value ? "Query returned no rows" : "");
    if (!error.empty()) {
        log::error(kLogTarget, "onboarding_is_required: query failed: {}", error);
        return fail(error);
    }
    bool required = value->value() != 0;
    log::info(kLogTarget, "onboarding_is_required: exit required={}", required);
    return required;
}

void register_state_commands(lib::CommandRegistry& registry) {
    // Captures nothing and is copied into each handler, because the handlers are kept after this
    // function has returned.
    auto db = [](lib::Invocation& inv) -> db::DbState& { return inv.state<db::DbState>("state"); };

    registry.sync("onboarding_is_required", [db](lib::Invocation& inv) -> Result<Json> {
        return Json(QTRY(onboarding_is_required(db(inv))));
    });

    registry.sync("onboarding_complete", [db](lib::Invocation& inv) -> Result<Json> {
        auto& state = db(inv);
        // Taken as raw JSON and decoded by read_result, so that the reason of a failed decode can
        // go into the argument error.
        auto r = inv.arg<Json>("result");
        auto decoded = read_result(r);
        if (!decoded) throw lib::ArgumentError("invalid args `result` for command `onboarding_complete`: " + decoded.error());
        const auto& v = *decoded;
        // The level is tested first to save building the payload when it would not be logged.
        if (log::enabled(kLogTarget, log::Level::Info))
            log::info(kLogTarget, "onboarding_complete: entry payload={}", redacted_payload(v));
        // The checks follow the entry log, so refused choices are logged too. With several wrong
        // values the first check in this order decides the message.
        QCHECK(check_word("ai_engine", v.ai_engine, {"offline", "byok", "quorlen_hosted"}));
        QCHECK(check_word("llm_provider", v.llm_provider, {"local", "anthropic", "openai", "google", "ollama"}));
        QCHECK(check_word("mode", v.mode, {"dark", "light"}));
        QCHECK(check_word("typography_preset", v.typography_preset, {"inter", "system", "mono_focus", "serif_reader"}));
        // The completion marks are set in the same statement as the choices, so the row cannot say
        // completed without them.
        QCHECK(update_row(state, "onboarding_complete",
                          "UPDATE settings SET ai_engine = ?1, llm_provider = ?2, llm_model = ?3, transcription_engine = ?4, "
                          "transcription_local_pairing = ?5, download_on_wifi_only = ?6, key_verified = ?7, "
                          "theme_preset = ?8, theme_tokens_override = ?9, typography_preset = ?10, mode = ?11, "
                          "show_welcome_card = ?12, onboarded_at = CURRENT_TIMESTAMP, onboarding_completed = 1 "
                          "WHERE id = 'default'",
                          [&](db::Statement& s) {
                              // The order must follow ?1 to ?12 in the SQL, so mode is eleventh
                              // and show_welcome_card last. The lambda may capture by reference
                              // since update_row calls it before returning.
                              s.bind_all(v.ai_engine, v.llm_provider, v.llm_model, v.transcription_engine,
                                         v.transcription_local_pairing, v.download_on_wifi_only, v.key_verified,
                                         v.theme_preset, v.theme_tokens_override, v.typography_preset, v.mode,
                                         v.show_welcome_card);
                          }));
        log::info(kLogTarget, "onboarding_complete: success");
        return Json(nullptr);
    });

    struct Simple {
        const char* name;
        const char* sql;
    };
    // Commands without arguments, told apart by their SQL alone. Resetting makes
    // onboarding_is_required answer true again but leaves the stored choices, such as provider and
    // theme, in place.
    static constexpr std::array<Simple, 2> kSimple{{
        {"onboarding_dismiss", "UPDATE settings SET onboarding_dismissed_at = CURRENT_TIMESTAMP WHERE id = 'default'"},
        {"onboarding_reset",
         "UPDATE settings SET onboarded_at = NULL, onboarding_completed = FALSE, onboarding_dismissed_at = NULL "
         "WHERE id = 'default'"},
    }};
    for (const auto& cmd : kSimple) {
        // cmd is copied into the handler; its pointers refer to string literals, which live as
        // long as the program.
        registry.sync(cmd.name, [db, cmd](lib::Invocation& inv) -> Result<Json> {
            auto& state = db(inv);
            log::info(kLogTarget, "{}: entry", cmd.name);
            QCHECK(update_row(state, cmd.name, cmd.sql, [](db::Statement&) {}));
            log::info(kLogTarget, "{}: success", cmd.name);
            return Json(nullptr);
        });
    }

    registry.sync("update_settings_mode", [db](lib::Invocation& inv) -> Result<Json> {
        auto& state = db(inv);
        auto mode = inv.arg<std::string>("mode");
        if (mode != "dark" && mode != "light") return fail("invalid mode: " + mode);
        // With no name given, update_row logs nothing, so a failure reaches the caller only as the
        // returned error.
        QCHECK(update_row(state, nullptr, "UPDATE settings SET mode = ?1 WHERE id = 'default'",
                          [&](db::Statement& s) { s.bind(1, mode); }));
        return Json(nullptr);
    });
}

}  // namespace quorlen::onboarding
