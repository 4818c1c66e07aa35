/*
 * Checks event names before they reach the app's emit and builds the token-stream payload.
 */
#include "llm/token_events.h"

#include "lib/app.h"

namespace quorlen::llm {

// Works byte by byte, so a space, a dot or any non-ASCII character makes the name illegal.
bool is_valid_event_name(std::string_view name) {
    if (name.empty()) return false;
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/' ||
                  c == ':' || c == '_';
        if (!ok) return false;
    }
    return true;
}

Status emit_checked(const lib::AppHandle& app, std::string_view name, const Json& payload) {
    if (!is_valid_event_name(name)) return fail("illegal event name: " + std::string(name));
    app.emit(name, payload);
    return {};
}

Json token_stream_event(std::string_view token, bool done, std::optional<std::string> error) {
    Json j = Json::object();
    j["done"] = done;
    // Without an error the key is left out, not set to null.
    if (error) j["error"] = *error;
    j["token"] = std::string(token);
    return j;
}

Status emit_text_event(const lib::AppHandle& app, std::string_view name, const Json& payload) {
    return emit_checked(app, name, payload);
}

}  // namespace quorlen::llm
