#pragma once
// Chat over selected notes and meetings: their text gathered from the database (cards as
// Markdown, transcripts, linked documents), cut to 8000 characters, and one answer from the
// chosen cloud model (through the dispatcher) or the on-device model (through the runner).
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "db/sqlite.h"
#include "lib/fwd.h"
#include "llm/types.h"

namespace quorlen::llm {

struct LlmState;

struct ChatRoutedReply {
    std::string response;
    std::optional<Json> summaryUpdate;
};
Json chat_routed_reply_to_json(const ChatRoutedReply& reply);

struct NoteChatArgs {
    std::vector<std::string> noteIds;
    std::vector<std::string> meetingIds;
    std::string message;
    Json history = Json::array();
    std::optional<std::string> provider;
    std::optional<std::string> modelId;
};

inline constexpr std::size_t kNoteChatContextChars = 8000;
inline constexpr const char* kCloudNoteChatSystem =
    "You are a helpful assistant. Answer the user's question using ONLY the note content provided below as context. "
    "If the answer isn't in the notes, say so plainly.";
inline constexpr const char* kLocalNoteChatSystem =
    "You are a helpful assistant. Answer the user's question using ONLY the note content provided below as context. "
    "If the answer isn't in the notes, say so plainly. Respond in natural language (no JSON).";

// Earlier turns: objects with a non-empty string `content`; "assistant" stays assistant, every other role is user.
std::vector<Message> history_to_messages(const Json& history);

// The joined sections of the selection (not yet cut), or the gathering's error text.
Result<std::string> gather_note_context(db::Connection& conn, const std::vector<std::string>& note_ids,
                                        const std::vector<std::string>& meeting_ids);

Result<std::string> get_provider_key(const std::string& provider_id);

Result<ChatRoutedReply> chat_notes(const lib::AppHandle& app, LlmState& state, const NoteChatArgs& args);

}  // namespace quorlen::llm
