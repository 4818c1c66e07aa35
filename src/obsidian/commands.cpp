// The Obsidian commands: configuration, reachability, meeting export and overwrite.
#include "db/db_state.h"
#include "lib/command.h"
#include "obsidian/connection.h"
#include "obsidian/note.h"

namespace quorlen::obsidian {

using lib::Invocation;

namespace {

// Plain values taken out of the settings record, so that a command can go on to slow network calls
// without holding the settings lock.
struct EndpointCopy {
    bool enabled = false;
    std::uint16_t port = 0;
    std::string folder;
    std::string api_key;
};

// Fills the endpoint in two steps: the fields are copied under the lock, then the key is replaced
// by what stored_api_key picks.
Result<EndpointCopy> copy_settings(settings::SettingsState& state) {
    EndpointCopy out;
    {
        // The guard lives only in this block. The credential lookup after it may be slow and must
        // not hold up other users of the settings.
        auto s = QTRY(state.settings.lock());
        out.enabled = s->obsidianEnabled;
        out.port = s->obsidianPort;
        out.folder = s->obsidianFolder;
        out.api_key = s->obsidianApiKey;
    }
    out.api_key = stored_api_key(out.api_key);
    return out;
}

// Reads the meeting, renders it, checks that Obsidian answers, then either reports a conflict or
// writes the note. Everything that can fail locally is done before the first request.
Result<Json> export_meeting(Invocation& inv) {
    auto meeting_id = inv.arg<std::string>("meetingId");
    auto& db = inv.state<db::DbState>("db");
    auto& settings = inv.state<settings::SettingsState>("settings");

    MeetingNote note;
    {
        // The database lock ends with this block, so the requests further down, which may take
        // seconds each, run without it.
        auto conn = QTRY(db.conn.lock());
        auto read = read_meeting_note(*conn, meeting_id);
        if (!read) return fail("Meeting not found: " + read.error());
        note = std::move(*read);
    }
    auto endpoint = QTRY(copy_settings(settings));
    if (endpoint.api_key.empty())
        return fail("No Obsidian API key configured. Set it up in Settings \u2192 Integrations.");

    std::string text = render_note(note, now());
    std::string path = vault_path(endpoint.folder, note);
    // Worked out before any connection is made, so a folder with a "." or ".." piece fails here
    // and nothing is sent.
    auto url_path = QTRY(obsidian_note_path(path));

    auto client = QTRY(ObsidianClient::create(endpoint.port, endpoint.api_key));
    // Tells an unreachable plug-in and a refused key apart, each with its own message, before the
    // vault is touched.
    auto reach = client.get("/");
    if (!reach)
        return fail("Cannot connect to Obsidian \u2014 is it running with Local REST API enabled? (" + reach.error() +
                    ")");
    if (reach->status == 401) return fail("Obsidian rejected the API key \u2014 check Settings \u2192 Integrations.");

    auto existing = client.get("/vault/" + url_path);
    Json result = Json::object();
    result["notePath"] = path;
    // A 200 means that a note already has this path. Nothing is written; the path and rendered
    // text go back to the caller, in the form obsidian_overwrite_note takes as its arguments.
    if (existing && existing->status == 200) {
        result["conflict"] = true;
        result["content"] = text;
        return result;
    }
    // Takes the plain path, not url_path, because it encodes the path itself. An encoded one would
    // be encoded twice, "%20" becoming "%2520".
    QCHECK(obsidian_put_note(client, path, text));
    obsidian_open_note(client, path);
    result["conflict"] = false;
    result["content"] = nullptr;
    return result;
}

}  // namespace

void register_commands(lib::CommandRegistry& registry) {
    // Stores the key in the Secret Service, which may wait on an unlock prompt: off the main thread.
    registry.async("obsidian_set_config", [](Invocation& inv) -> Result<Json> {
        auto enabled = inv.arg<bool>("enabled");
        auto api_key = inv.arg<std::string>("apiKey");
        auto port = inv.arg<std::uint16_t>("port");
        auto folder = inv.arg<std::string>("folder");
        auto& state = inv.state<settings::SettingsState>("settings");
        // Held until the handler returns, so that the credential write, the change of the record
        // and the save are one step to other users of the settings.
        auto s = QTRY(state.settings.lock());
        // The key goes into its credential entry first; the record changes only once it is kept.
        // The live record keeps the key too, so that any later settings save writes the same
        // entry again instead of clearing it; settings.json itself always holds it empty.
        QCHECK(store_api_key(api_key));
        // Copied before the fields change, because the save is given both the new and the former
        // record.
        const settings::Settings previous = *s;
        s->obsidianEnabled = enabled;
        s->obsidianPort = port;
        s->obsidianFolder = folder;
        s->obsidianApiKey = api_key;
        QCHECK(settings::save_settings(*s, previous));
        return Json(nullptr);
    });

    registry.async("obsidian_check_setup", [](Invocation& inv) -> Result<Json> {
        auto& state = inv.state<settings::SettingsState>("settings");
        auto endpoint = QTRY(copy_settings(state));
        bool configured = endpoint.enabled && !endpoint.api_key.empty() && endpoint.port != 0;
        bool connected = false;
        // No request is made for an incomplete setup: a disabled switch, an empty key or port 0
        // gives false for both results.
        if (configured) {
            auto probe = obsidian_probe(endpoint.api_key, endpoint.port);
            // An error from the probe and a plain false both read as not connected, so this
            // command does not fail because of the probe.
            connected = probe && *probe;
        }
        Json out = Json::object();
        out["configured"] = configured;
        out["connected"] = connected;
        return out;
    });

    // Probes with the key and port passed in, not the stored ones, so values can be tried before
    // they are saved.
    registry.async("obsidian_test_connection", [](Invocation& inv) -> Result<Json> {
        auto api_key = inv.arg<std::string>("apiKey");
        auto port = inv.arg<std::uint16_t>("port");
        return Json(QTRY(obsidian_probe(api_key, port)));
    });

    registry.async("obsidian_export_meeting", export_meeting);

    // Writes the given text without looking for an existing note. The meeting is not read or
    // rendered again, so what lands in the vault is exactly the content passed in.
    registry.async("obsidian_overwrite_note", [](Invocation& inv) -> Result<Json> {
        auto note_path = inv.arg<std::string>("notePath");
        auto content = inv.arg<std::string>("content");
        auto& settings = inv.state<settings::SettingsState>("settings");
        auto endpoint = QTRY(copy_settings(settings));
        auto client = QTRY(ObsidianClient::create(endpoint.port, endpoint.api_key));
        QCHECK(obsidian_put_note(client, note_path, content));
        obsidian_open_note(client, note_path);
        return Json(nullptr);
    });
}

}  // namespace quorlen::obsidian
