// Meeting chat messages and free chat conversations.
#include "core/json_record.h"
#include "core/time.h"
#include "core/uuid.h"
#include "db/commands/meeting_records/records_common.h"
#include "db/db_state.h"

namespace quorlen::meeting_records {

struct CreateChatMessageInput {
    std::string meetingId, role, content;
};
struct CreateConversationInput {
    std::optional<std::string> title, contextJson;
    std::optional<bool> useMemory;
};

}  // namespace quorlen::meeting_records

namespace quorlen {
template <>
struct JsonConvert<meeting_records::CreateChatMessageInput> {
    static Result<meeting_records::CreateChatMessageInput> from(const Json& v) {
        auto f = QTRY(JsonRecord::open(v, "CreateChatMessageInput", {"meetingId", "role", "content"}));
        meeting_records::CreateChatMessageInput in;
        in.meetingId = QTRY(f.required<std::string>("meetingId"));
        in.role = QTRY(f.required<std::string>("role"));
        in.content = QTRY(f.required<std::string>("content"));
        return in;
    }
};
template <>
struct JsonConvert<meeting_records::CreateConversationInput> {
    static Result<meeting_records::CreateConversationInput> from(const Json& v) {
        auto f = QTRY(JsonRecord::open(v, "CreateConversationInput", {"title", "contextJson", "useMemory"}));
        meeting_records::CreateConversationInput in;
        in.title = QTRY(f.optional<std::string>("title"));
        in.contextJson = QTRY(f.optional<std::string>("contextJson"));
        in.useMemory = QTRY(f.optional<bool>("useMemory"));
        return in;
    }
};
}  // namespace quorlen

namespace quorlen::meeting_records {

using lib::Invocation;

namespace {

bool text_col(const db::Statement& row, int c) { return is_utf8_text_column(row, c); }
Json text_or_null(const db::Statement& row, int c) { return row.is_null(c) ? Json(nullptr) : Json(row.get_text(c)); }

// Five text columns: id, owner id, role, content, created_at.
Result<Json> map_message_row(const db::Statement& row, const char* owner_key) {
    for (int c = 0; c < 5; ++c)
        if (!text_col(row, c)) return fail("row");
    Json j = Json::object();
    j["id"] = row.get_text(0);
    j[owner_key] = row.get_text(1);
    j["role"] = row.get_text(2);
    j["content"] = row.get_text(3);
    j["createdAt"] = row.get_text(4);
    return j;
}
Result<Json> map_chat_message_row(const db::Statement& row) { return map_message_row(row, "meetingId"); }
Result<Json> map_conversation_message_row(const db::Statement& row) {
    return map_message_row(row, "conversationId");
}

#define CONVERSATION_SELECT \
    "SELECT id, title, context_json, use_memory, note_id, created_at, updated_at, deleted_at FROM chat_conversations "

Result<Json> map_conversation_row(const db::Statement& row) {
    for (int c : {0, 1, 2, 5, 6})
        if (!text_col(row, c)) return fail("row");
    if (row.column_type(3) != SQLITE_INTEGER) return fail("row");
    for (int c : {4, 7})
        if (!text_col(row, c) && !row.is_null(c)) return fail("row");
    Json j = Json::object();
    j["id"] = row.get_text(0);
    j["title"] = row.get_text(1);
    j["contextJson"] = row.get_text(2);
    j["useMemory"] = row.get_int(3) != 0;
    j["noteId"] = text_or_null(row, 4);
    j["createdAt"] = row.get_text(5);
    j["updatedAt"] = row.get_text(6);
    j["deletedAt"] = text_or_null(row, 7);
    return j;
}

// One UPDATE of a conversation restricted by id (?1), then null.
template <class... Args>
Result<Json> update_conversation(db::DbState& state, const char* label, std::string_view sql, Args&&... args) {
    auto conn = QTRY(state.conn.lock());
    return db::with_transaction(*conn, [&](db::Connection&) -> Result<Json> {
        QCHECK(labelled(conn->execute(sql, std::forward<Args>(args)...), label));
        return Json(nullptr);
    });
}

}  // namespace

void register_chat_commands(lib::CommandRegistry& registry) {
    registry.sync("add_chat_message", [](Invocation& inv) -> Result<Json> {
        auto& state = inv.state<db::DbState>("state");
        auto in = inv.arg<CreateChatMessageInput>("input");
        auto conn = QTRY(state.conn.lock());
        return db::with_transaction(*conn, [&](db::Connection&) -> Result<Json> {
            const std::string id = uuid_v7();
            const std::string now = now_rfc3339();
            QCHECK(labelled(conn->execute("INSERT INTO chat_messages (id, meeting_id, role, content, created_at) "
                                          "VALUES (?1, ?2, ?3, ?4, ?5)",
                                          id, in.meetingId, in.role, in.content, now),
                            "insert_chat_message"));
            Json j = Json::object();
            j["id"] = id;
            j["meetingId"] = in.meetingId;
            j["role"] = in.role;
            j["content"] = in.content;
            j["createdAt"] = now;
            return j;
        });
    });

    registry.sync("list_chat_messages", [](Invocation& inv) -> Result<Json> {
        auto& state = inv.state<db::DbState>("state");
        auto meeting_id = inv.arg<std::string>("meetingId");
        auto conn = QTRY(state.conn.lock());
        return list_rows(*conn, "list_chat_messages",
                         "SELECT id, meeting_id, role, content, created_at FROM chat_messages WHERE meeting_id = ?1 "
                         "ORDER BY created_at ASC",
                         meeting_id, map_chat_message_row);
    });
}

void register_conversation_commands(lib::CommandRegistry& registry) {
    registry.sync("create_conversation", [](Invocation& inv) -> Result<Json> {
        auto& state = inv.state<db::DbState>("state");
        auto in = inv.arg<CreateConversationInput>("input");
        auto conn = QTRY(state.conn.lock());
        return db::with_transaction(*conn, [&](db::Connection&) -> Result<Json> {
            const std::string id = uuid_v7();
            const std::string now = now_rfc3339();
            std::string title = "New conversation";
            if (in.title && !trim_unicode_white_space(*in.title).empty()) title = *in.title;
            const std::string context = in.contextJson.value_or("[]");
            const bool use_memory = in.useMemory.value_or(false);
            QCHECK(labelled(conn->execute("INSERT INTO chat_conversations (id, title, context_json, use_memory, note_id, "
                                          "created_at, updated_at) VALUES (?1, ?2, ?3, ?4, NULL, ?5, ?5)",
                                          id, title, context, use_memory, now),
                            "insert_conversation"));
            Json j = Json::object();
            j["id"] = id;
            j["title"] = title;
            j["contextJson"] = context;
            j["useMemory"] = use_memory;
            j["noteId"] = nullptr;
            j["createdAt"] = now;
            j["updatedAt"] = now;
            j["deletedAt"] = nullptr;
            return j;
        });
    });

    registry.sync("list_conversations", [](Invocation& inv) -> Result<Json> {
        auto& state = inv.state<db::DbState>("state");
        auto conn = QTRY(state.conn.lock());
        auto stmt = QTRY(labelled(conn->prepare(CONVERSATION_SELECT
                                                "WHERE deleted_at IS NULL ORDER BY updated_at DESC"),
                                  "list_conversations prepare"));
        Json out = Json::array();
        while (true) {
            auto has = QTRY(labelled(stmt.step(), "list_conversations collect"));
            if (!has) break;
            out.push_back(QTRY(labelled(map_conversation_row(stmt), "list_conversations collect")));
        }
        return out;
    });

    registry.sync("get_conversation", [](Invocation& inv) -> Result<Json> {
        auto& state = inv.state<db::DbState>("state");
        auto id = inv.arg<std::string>("id");
        auto conn = QTRY(state.conn.lock());
        auto stmt = QTRY(labelled(conn->prepare(CONVERSATION_SELECT "WHERE id = ?1"), "get_conversation"));
        stmt.bind(1, id);
        auto has = stmt.step();
        if (!has || !*has) return fail("get_conversation");
        Json conversation = QTRY(labelled(map_conversation_row(stmt), "get_conversation"));
        Json messages = QTRY(list_rows(*conn, "list_messages",
                                       "SELECT id, conversation_id, role, content, created_at FROM "
                                       "chat_conversation_messages WHERE conversation_id = ?1 ORDER BY created_at ASC",
                                       id, map_conversation_message_row));
        Json out = Json::object();
        out["conversation"] = std::move(conversation);
        out["messages"] = std::move(messages);
        return out;
    });

    registry.sync("add_conversation_message", [](Invocation& inv) -> Result<Json> {
        auto& state = inv.state<db::DbState>("state");
        auto conversation_id = inv.arg<std::string>("conversationId");
        auto role = inv.arg<std::string>("role");
        auto content = inv.arg<std::string>("content");
        auto conn = QTRY(state.conn.lock());
        return db::with_transaction(*conn, [&](db::Connection&) -> Result<Json> {
            const std::string id = uuid_v7();
            const std::string now = now_rfc3339();
            QCHECK(labelled(conn->execute("INSERT INTO chat_conversation_messages (id, conversation_id, role, content, "
                                          "created_at) VALUES (?1, ?2, ?3, ?4, ?5)",
                                          id, conversation_id, role, content, now),
                            "insert_message"));
            QCHECK(labelled(conn->execute("UPDATE chat_conversations SET updated_at = ?1 WHERE id = ?2", now,
                                          conversation_id),
                            "insert_message bump updated_at"));
            Json j = Json::object();
            j["id"] = id;
            j["conversationId"] = conversation_id;
            j["role"] = role;
            j["content"] = content;
            j["createdAt"] = now;
            return j;
        });
    });

    registry.sync("rename_conversation", [](Invocation& inv) -> Result<Json> {
        auto& state = inv.state<db::DbState>("state");
        auto id = inv.arg<std::string>("id");
        auto title = inv.arg<std::string>("title");
        return update_conversation(state, "rename_conversation",
                                   "UPDATE chat_conversations SET title = ?2, updated_at = ?3 WHERE id = ?1", id, title,
                                   now_rfc3339());
    });

    registry.sync("update_conversation_context", [](Invocation& inv) -> Result<Json> {
        auto& state = inv.state<db::DbState>("state");
        auto id = inv.arg<std::string>("id");
        auto context = inv.arg<std::string>("contextJson");
        auto use_memory = inv.arg<bool>("useMemory");
        return update_conversation(
            state, "update_context",
            "UPDATE chat_conversations SET context_json = ?2, use_memory = ?3, updated_at = ?4 WHERE id = ?1", id,
            context, use_memory, now_rfc3339());
    });

    registry.sync("set_conversation_note", [](Invocation& inv) -> Result<Json> {
        auto& state = inv.state<db::DbState>("state");
        auto id = inv.arg<std::string>("id");
        auto note_id = inv.opt<std::string>("noteId");
        return update_conversation(state, "set_note",
                                   "UPDATE chat_conversations SET note_id = ?2, updated_at = ?3 WHERE id = ?1", id,
                                   note_id, now_rfc3339());
    });

    registry.sync("delete_conversation", [](Invocation& inv) -> Result<Json> {
        auto& state = inv.state<db::DbState>("state");
        auto id = inv.arg<std::string>("id");
        return update_conversation(state, "soft_delete conversation",
                                   "UPDATE chat_conversations SET deleted_at = ?2 WHERE id = ?1", id, now_rfc3339());
    });
}

void register_commands(lib::CommandRegistry& registry) {
    register_meeting_commands(registry);
    register_line_speaker_commands(registry);
    register_summary_action_commands(registry);
    register_chat_commands(registry);
    register_conversation_commands(registry);
}

}  // namespace quorlen::meeting_records
