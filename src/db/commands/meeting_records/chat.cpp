// Meeting chat messages and free chat conversations.
#include "core/json_record.h"
#include "core/time.h"
#include "core/uuid.h"
#include "db/commands/meeting_records/records_common.h"
#include "db/db_state.h"

namespace quorlen::meeting_records {

// Registers the commands that store and read chat messages, some tied to a meeting, others
// gathered in a conversation that stands by itself. A command reads its arguments, locks the
// shared connection in DbState, runs its SQL and turns the outcome into JSON through the Record
// field lists, which set the JSON keys. Inserts and updates run inside db::with_transaction, with
// times from now_rfc3339. Adding a message to a conversation also moves that conversation's
// updated_at, which decides the order of the conversation list. Deleting a conversation only marks
// its row, so a query that should hide deleted ones must filter on deleted_at.
struct CreateChatMessageInput {
    std::string meetingId, role, content;
};
// Each field may be absent; create_conversation then puts in a default, so none of the three is
// stored as NULL by that command.
struct CreateConversationInput {
    std::optional<std::string> title, contextJson;
    std::optional<bool> useMemory;
};

// Five text columns: id, owner id, role, content, created_at.
struct ChatMessageRow {
    // The add commands fill these by position in a braced list. All five are strings, so swapping
    // two members would still compile and put values under the wrong JSON keys.
    std::string id, owner_id, role, content, created_at;
};
// A separate type rather than an alias, because Record is specialized per type: the same five
// members are written with owner_id as "conversationId" here and as "meetingId" for the base.
struct ConversationMessageRow : ChatMessageRow {};

// create_conversation builds this by position, so the member order matters there as well as in the
// field list.
struct ConversationRow {
    std::string id, title, context_json;
    bool use_memory = false;
    std::optional<std::string> note_id;
    std::string created_at, updated_at;
    std::optional<std::string> deleted_at;
};

}  // namespace quorlen::meeting_records

// The specializations stand outside quorlen::meeting_records because C++ allows them only in a
// namespace that encloses the template. They must also come before the first use of the record,
// here the commands further down.
template <>
struct quorlen::fields::Record<quorlen::meeting_records::CreateChatMessageInput> {
    using R = quorlen::meeting_records::CreateChatMessageInput;
    static constexpr const char* name = "CreateChatMessageInput";
    static constexpr auto list = std::tuple{
        required("meetingId", &R::meetingId), required("role", &R::role), required("content", &R::content)};
};

template <>
struct quorlen::fields::Record<quorlen::meeting_records::CreateConversationInput> {
    using R = quorlen::meeting_records::CreateConversationInput;
    static constexpr const char* name = "CreateConversationInput";
    static constexpr auto list = std::tuple{
        optional("title", &R::title), optional("contextJson", &R::contextJson), optional("useMemory", &R::useMemory)};
};

template <>
struct quorlen::fields::Record<quorlen::meeting_records::ChatMessageRow> {
    using R = quorlen::meeting_records::ChatMessageRow;
    static constexpr const char* name = "ChatMessageRow";
    static constexpr auto list = std::tuple{
        required("id", &R::id), required("meetingId", &R::owner_id), required("role", &R::role),
        required("content", &R::content), required("createdAt", &R::created_at)};
};

template <>
struct quorlen::fields::Record<quorlen::meeting_records::ConversationMessageRow> {
    using R = quorlen::meeting_records::ConversationMessageRow;
    static constexpr const char* name = "ConversationMessageRow";
    // The members are inherited, so &R::owner_id has the type of a pointer to a member of
    // ChatMessageRow, not of R.
    static constexpr auto list = std::tuple{
        required("id", &R::id), required("conversationId", &R::owner_id), required("role", &R::role),
        required("content", &R::content), required("createdAt", &R::created_at)};
};

template <>
struct quorlen::fields::Record<quorlen::meeting_records::ConversationRow> {
    using R = quorlen::meeting_records::ConversationRow;
    static constexpr const char* name = "ConversationRow";
    static constexpr auto list = std::tuple{
        required("id", &R::id), required("title", &R::title), required("contextJson", &R::context_json),
        required("useMemory", &R::use_memory), optional("noteId", &R::note_id),
        required("createdAt", &R::created_at), required("updatedAt", &R::updated_at),
        optional("deletedAt", &R::deleted_at)};
};

QUORLEN_ARGUMENT_RECORD(quorlen::meeting_records::CreateChatMessageInput)
QUORLEN_ARGUMENT_RECORD(quorlen::meeting_records::CreateConversationInput)

namespace quorlen::meeting_records {

using lib::Invocation;

namespace {

// A macro, so that the compiler joins it with the WHERE literal that follows it; the space at the
// end keeps the table name and WHERE apart. The columns stand in the order of ConversationRow's
// field list, and a change to one needs the same change in the other.
#define CONVERSATION_SELECT \
    "SELECT id, title, context_json, use_memory, note_id, created_at, updated_at, deleted_at FROM chat_conversations "

// One UPDATE of a conversation restricted by id (?1), then null.
template <class... Args>
Result<Json> update_conversation(db::DbState& state, const char* label, std::string_view sql, Args&&... args) {
    // The lock is held until the transaction has ended, since conn outlives the lambda. Callers
    // work out their arguments, the current time included, before this wait for the lock starts.
    auto conn = QTRY(state.conn.lock());
    return db::with_transaction(*conn, [&](db::Connection&) -> Result<Json> {
        // The arguments bind in call order to ?1, ?2 and so on, which is why callers pass the id
        // first although it stands last in the SQL text.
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
            // The id and time are made here and kept in constants, so the stored row and the
            // returned JSON hold the same values without a second read.
            const std::string id = uuid_v7();
            const std::string now = now_rfc3339();
            QCHECK(labelled(conn->execute("INSERT INTO chat_messages (id, meeting_id, role, content, created_at) "
                                          "VALUES (?1, ?2, ?3, ?4, ?5)",
                                          id, in.meetingId, in.role, in.content, now),
                            "insert_chat_message"));
            return db::rows::to_json(ChatMessageRow{id, in.meetingId, in.role, in.content, now});
        });
    });

    registry.sync("list_chat_messages", [](Invocation& inv) -> Result<Json> {
        auto& state = inv.state<db::DbState>("state");
        auto meeting_id = inv.arg<std::string>("meetingId");
        auto conn = QTRY(state.conn.lock());
        // The table's meeting_id column lands in owner_id and leaves as "meetingId". Sorting
        // created_at as text gives time order as long as the writers use one time format.
        return list_rows(*conn, "list_chat_messages",
                         "SELECT id, meeting_id, role, content, created_at FROM chat_messages WHERE meeting_id = ?1 "
                         "ORDER BY created_at ASC",
                         meeting_id, row_json<ChatMessageRow>);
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
            // Trimming only decides whether the title counts as blank; the text is stored as
            // given. For example "   " becomes "New conversation", while " Plan " keeps its
            // spaces.
            if (in.title && !trim_unicode_white_space(*in.title).empty()) title = *in.title;
            // The default is an empty JSON array as text. Given text is stored as it comes,
            // without being parsed here.
            const std::string context = in.contextJson.value_or("[]");
            const bool use_memory = in.useMemory.value_or(false);
            // ?5 is used twice, so created_at and updated_at start out equal, and a new
            // conversation sorts by its creation time until something moves updated_at.
            QCHECK(labelled(conn->execute("INSERT INTO chat_conversations (id, title, context_json, use_memory, note_id, "
                                          "created_at, updated_at) VALUES (?1, ?2, ?3, ?4, NULL, ?5, ?5)",
                                          id, title, context, use_memory, now),
                            "insert_conversation"));
            return db::rows::to_json(
                ConversationRow{id, title, context, use_memory, std::nullopt, now, now, std::nullopt});
        });
    });

    registry.sync("list_conversations", [](Invocation& inv) -> Result<Json> {
        auto& state = inv.state<db::DbState>("state");
        auto conn = QTRY(state.conn.lock());
        // Only live conversations, the latest changed first. Adding a message, renaming, and
        // setting the context or the note all move a conversation up, because each writes
        // updated_at.
        auto stmt = QTRY(labelled(conn->prepare(CONVERSATION_SELECT
                                                "WHERE deleted_at IS NULL ORDER BY updated_at DESC"),
                                  "list_conversations prepare"));
        Json out = Json::array();
        while (true) {
            auto has = QTRY(labelled(stmt.step(), "list_conversations collect"));
            if (!has) break;
            out.push_back(QTRY(labelled(row_json<ConversationRow>(stmt), "list_conversations collect")));
        }
        return out;
    });

    registry.sync("get_conversation", [](Invocation& inv) -> Result<Json> {
        auto& state = inv.state<db::DbState>("state");
        auto id = inv.arg<std::string>("id");
        auto conn = QTRY(state.conn.lock());
        // There is no deleted_at filter, so a soft-deleted conversation can still be opened by id
        // and shows its deletedAt.
        auto stmt = QTRY(labelled(conn->prepare(CONVERSATION_SELECT "WHERE id = ?1"), "get_conversation"));
        stmt.bind(1, id);
        auto has = stmt.step();
        // A failed step and an unknown id end in the same error; the caller can't tell them apart.
        if (!has || !*has) return fail("get_conversation");
        Json conversation = QTRY(labelled(row_json<ConversationRow>(stmt), "get_conversation"));
        // This read runs under the same lock as the one above, so no command that goes through
        // state.conn can add a message in between. A conversation without messages gives an empty
        // array.
        Json messages = QTRY(list_rows(*conn, "list_messages",
                                       "SELECT id, conversation_id, role, content, created_at FROM "
                                       "chat_conversation_messages WHERE conversation_id = ?1 ORDER BY created_at ASC",
                                       id, row_json<ConversationMessageRow>));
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
        // Both statements share a transaction, so a message is not kept without the matching
        // change to its conversation.
        return db::with_transaction(*conn, [&](db::Connection&) -> Result<Json> {
            const std::string id = uuid_v7();
            const std::string now = now_rfc3339();
            QCHECK(labelled(conn->execute("INSERT INTO chat_conversation_messages (id, conversation_id, role, content, "
                                          "created_at) VALUES (?1, ?2, ?3, ?4, ?5)",
                                          id, conversation_id, role, content, now),
                            "insert_message"));
            // The bump uses the message's own time, so updated_at equals the created_at of the
            // message just added.
            QCHECK(labelled(conn->execute("UPDATE chat_conversations SET updated_at = ?1 WHERE id = ?2", now,
                                          conversation_id),
                            "insert_message bump updated_at"));
            // The inner braces fill the ChatMessageRow base, the outer ones the derived type,
            // which picks the field list with "conversationId".
            return db::rows::to_json(ConversationMessageRow{{id, conversation_id, role, content, now}});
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
        // Both values are written on each call, so a caller that wants to change one must send the
        // current value of the other.
        return update_conversation(
            state, "update_context",
            "UPDATE chat_conversations SET context_json = ?2, use_memory = ?3, updated_at = ?4 WHERE id = ?1", id,
            context, use_memory, now_rfc3339());
    });

    registry.sync("set_conversation_note", [](Invocation& inv) -> Result<Json> {
        auto& state = inv.state<db::DbState>("state");
        auto id = inv.arg<std::string>("id");
        // An absent noteId is bound as NULL, which is how a conversation is detached from its
        // note.
        auto note_id = inv.opt<std::string>("noteId");
        return update_conversation(state, "set_note",
                                   "UPDATE chat_conversations SET note_id = ?2, updated_at = ?3 WHERE id = ?1", id,
                                   note_id, now_rfc3339());
    });

    registry.sync("delete_conversation", [](Invocation& inv) -> Result<Json> {
        auto& state = inv.state<db::DbState>("state");
        auto id = inv.arg<std::string>("id");
        // Only deleted_at is written: the messages stay in their table and updated_at keeps its
        // last value. Deleting again replaces the earlier deletion time.
        return update_conversation(state, "soft_delete conversation",
                                   "UPDATE chat_conversations SET deleted_at = ?2 WHERE id = ?1", id, now_rfc3339());
    });
}

// Fills the registry with the command groups of the meeting records. A new group needs its own
// call here to be registered along with the others.
void register_commands(lib::CommandRegistry& registry) {
    register_meeting_commands(registry);
    register_line_speaker_commands(registry);
    register_summary_action_commands(registry);
    register_chat_commands(registry);
    register_conversation_commands(registry);
}

}  // namespace quorlen::meeting_records
