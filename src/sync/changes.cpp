// The change log on the wire: pulling pages of it and pushing a device's own changes into it.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <set>
#include <string_view>
#include <thread>

#include <date/date.h>

#include "core/json.h"
#include "core/log.h"
#include "core/time.h"
#include "core/utf8.h"
#include "recording/recording.h"
#include "storage/record_mirror.h"
#include "storage/store.h"
#include "sync/handlers.h"
#include "sync/window_follow.h"

namespace quorlen::sync {

namespace {

// ---- pulling ----

struct PullParams {
    std::int64_t since = 0;
    std::int64_t limit = 200;
};

PullParams read_pull_params(std::string_view query) {
    PullParams params;
    std::size_t start = 0;
    while (start <= query.size()) {
        std::size_t end = query.find('&', start);
        if (end == std::string_view::npos) end = query.size();
        std::string_view piece = query.substr(start, end - start);
        std::size_t eq = piece.find('=');
        if (eq != std::string_view::npos) {
            std::string_view key = piece.substr(0, eq);
            auto value = parse_i64(piece.substr(eq + 1));
            if (key == "since") params.since = value.value_or(0);
            if (key == "limit") params.limit = value.value_or(200);
        }
        start = end + 1;
    }
    return params;
}

// ---- pushing ----

struct PushOp {
    std::string entity_type;
    std::string entity_id;
    std::string op;
    std::string updated_at;
    Json payload;  // null: none
};

Result<std::vector<PushOp>> read_push_request(std::string_view body) {
    // The program's own reader bounds nesting, so a payload nested thousands of arrays deep is
    // refused instead of exhausting the stack when it is copied or freed.
    auto parsed = parse_json(body);
    if (!parsed || !parsed->is_object()) return fail("not a push request");
    const Json& doc = *parsed;
    auto ops = doc.find("ops");
    if (ops == doc.end() || !ops->is_array()) return fail("ops");
    std::vector<PushOp> out;
    out.reserve(ops->size());
    for (const auto& item : *ops) {
        if (!item.is_object()) return fail("op");
        auto seq = item.find("seq");
        if (seq == item.end() || !(seq->is_number_integer())) return fail("seq");
        PushOp op;
        for (auto [key, target] : {std::pair{"entity_type", &op.entity_type}, {"entity_id", &op.entity_id},
                                   {"op", &op.op}, {"updated_at", &op.updated_at}, {"origin_device", nullptr}}) {
            auto it = item.find(key);
            if (it == item.end() || !it->is_string()) return fail(key);
            if (target) *target = it->get<std::string>();
        }
        if (auto p = item.find("payload"); p != item.end()) op.payload = *p;
        out.push_back(std::move(op));
    }
    return out;
}

// A point in time as whole seconds since 1970 and the nanoseconds past them. Unlike a 64-bit
// count of nanoseconds (which ends in 2262) it holds every year a time text can spell.
struct Instant {
    std::int64_t seconds = 0;
    std::int64_t nanos = 0;
    auto operator<=>(const Instant&) const = default;
};

std::optional<int> read_digits(std::string_view s, std::size_t pos, std::size_t n) {
    if (pos + n > s.size()) return std::nullopt;
    int v = 0;
    for (std::size_t i = pos; i < pos + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return std::nullopt;
        v = v * 10 + (s[i] - '0');
    }
    return v;
}

// The instant a stored time stands for, when it is one of the two forms the system writes:
// the database's "YYYY-MM-DD HH:MM:SS[.fff]" (UTC) or RFC 3339.
std::optional<Instant> read_instant(std::string_view text) {
    if (text.size() < 19 || text[4] != '-' || text[7] != '-' || text[13] != ':' || text[16] != ':') return std::nullopt;
    const char sep = text[10];
    const bool database_form = sep == ' ';
    if (!database_form && sep != 'T' && sep != 't') return std::nullopt;
    auto y = read_digits(text, 0, 4), mo = read_digits(text, 5, 2), d = read_digits(text, 8, 2);
    auto h = read_digits(text, 11, 2), mi = read_digits(text, 14, 2), se = read_digits(text, 17, 2);
    if (!y || !mo || !d || !h || !mi || !se || *h > 23 || *mi > 59 || *se > 60) return std::nullopt;
    date::year_month_day ymd{date::year{*y}, date::month{static_cast<unsigned>(*mo)}, date::day{static_cast<unsigned>(*d)}};
    if (!ymd.ok()) return std::nullopt;
    Instant out;
    out.seconds = static_cast<std::int64_t>(date::sys_days(ymd).time_since_epoch().count()) * 86400 + *h * 3600 +
                  *mi * 60 + *se;
    std::size_t pos = 19;
    if (pos < text.size() && text[pos] == '.') {
        const std::size_t start = ++pos;
        int count = 0;
        for (; pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; ++pos)
            if (count < 9) {
                out.nanos = out.nanos * 10 + (text[pos] - '0');
                ++count;
            }
        if (pos == start) return std::nullopt;
        for (; count < 9; ++count) out.nanos *= 10;
    }
    if (database_form) return pos == text.size() ? std::optional<Instant>(out) : std::nullopt;
    if (pos + 1 == text.size() && (text[pos] == 'Z' || text[pos] == 'z')) return out;
    if (pos + 6 != text.size() || (text[pos] != '+' && text[pos] != '-') || text[pos + 3] != ':') return std::nullopt;
    auto oh = read_digits(text, pos + 1, 2), om = read_digits(text, pos + 4, 2);
    if (!oh || !om || *oh > 23 || *om > 59) return std::nullopt;
    const std::int64_t offset = *oh * 3600 + *om * 60;
    out.seconds -= text[pos] == '-' ? -offset : offset;
    return out;
}

// <0, 0, >0 as the op's time is earlier, the same, later than the logged one. Times of the two
// forms compare as instants; anything else falls back to byte order.
int compare_times(const std::string& incoming, const std::string& logged) {
    auto a = read_instant(incoming);
    auto b = read_instant(logged);
    if (a && b) return *a < *b ? -1 : *a > *b ? 1 : 0;
    int c = incoming.compare(logged);
    return c < 0 ? -1 : c > 0 ? 1 : 0;
}

std::optional<std::string> payload_text(const Json& payload, const char* key) {
    if (!payload.is_object()) return std::nullopt;
    auto it = payload.find(key);
    if (it == payload.end() || it->is_null()) return std::nullopt;
    if (it->is_string()) return it->get<std::string>();
    return it->dump();
}

std::optional<std::int64_t> payload_int(const Json& payload, const char* key) {
    if (!payload.is_object()) return std::nullopt;
    auto it = payload.find(key);
    if (it == payload.end()) return std::nullopt;
    if (it->is_number_integer()) return it->get<std::int64_t>();
    if (it->is_number_unsigned()) {
        auto v = it->get<std::uint64_t>();
        return v > std::uint64_t(std::numeric_limits<std::int64_t>::max()) ? std::numeric_limits<std::int64_t>::max()
                                                                          : std::int64_t(v);
    }
    if (it->is_number_float()) {
        double v = std::trunc(it->get<double>());
        if (std::isnan(v)) return 0;
        if (v >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
        if (v <= -9.2233720368547758e18) return std::numeric_limits<std::int64_t>::min();
        return static_cast<std::int64_t>(v);
    }
    if (it->is_string()) return parse_i64(it->get_ref<const std::string&>());
    return std::nullopt;
}

std::optional<double> payload_real(const Json& payload, const char* key) {
    if (!payload.is_object()) return std::nullopt;
    auto it = payload.find(key);
    if (it == payload.end()) return std::nullopt;
    if (it->is_number()) return it->get<double>();
    if (it->is_string()) {
        const auto& s = it->get_ref<const std::string&>();
        char* end = nullptr;
        errno = 0;
        double v = std::strtod(s.c_str(), &end);
        if (!s.empty() && end == s.c_str() + s.size() && !std::isspace(static_cast<unsigned char>(s[0]))) return v;
    }
    return std::nullopt;
}

enum class Reader { Text, Int, Real };
enum class Fallback { Null, Empty, Now, Zero, Medium, Pending, Idle };

struct Column {
    Column(const char* n, Reader r, Fallback f, bool t = false, std::vector<std::string_view> a = {})
        : name(n), reader(r), fallback(f), time(t), allowed(std::move(a)) {}
    const char* name;
    Reader reader;
    Fallback fallback;
    bool time;                              // a time the op's checks hold to the request's
    std::vector<std::string_view> allowed;  // the values the table's CHECK allows, when it has one
};

// A column naming a row of another table, which must exist when the row is written.
struct Reference {
    const char* column;
    const char* table;
    const char* entity_type;  // the entity an earlier op of the batch may make it, or nullptr
};

struct Table {
    const char* entity_type;
    const char* table;
    std::vector<Column> columns;
    bool soft_deletable;
    std::string upsert_sql;
    std::vector<Reference> references = {};
};

std::string build_upsert(const char* table, const std::vector<Column>& columns) {
    std::string names, params, sets;
    for (std::size_t i = 0; i < columns.size(); ++i) {
        if (i) {
            names += ", ";
            params += ", ";
        }
        names += columns[i].name;
        params += "?" + std::to_string(i + 1);
        if (i) {
            if (!sets.empty()) sets += ", ";
            sets += std::string(columns[i].name) + "=excluded." + columns[i].name;
        }
    }
    return std::string("INSERT INTO ") + table + " (" + names + ") VALUES (" + params + ") ON CONFLICT(id) DO UPDATE SET " +
           sets;
}

const std::vector<Table>& tables() {
    static const std::vector<Table> all = [] {
        using R = Reader;
        using F = Fallback;
        std::vector<Table> t = {
            {"action",
             "actions",
             {{"id", R::Text, F::Null},          {"meeting_id", R::Text, F::Null}, {"parent_action_id", R::Text, F::Null},
              {"title", R::Text, F::Empty},      {"description", R::Text, F::Null}, {"body_json", R::Text, F::Null},
              {"body_text", R::Text, F::Null},   {"assignee", R::Text, F::Null},   {"due_date", R::Text, F::Null},
              {"priority", R::Text, F::Medium, false, {"low", "medium", "high"}},
              {"status", R::Text, F::Pending, false, {"pending", "in_progress", "done", "cancelled"}},
              {"sort_order", R::Int, F::Zero},
              {"created_by", R::Text, F::Null},  {"column_id", R::Text, F::Null},  {"tags_json", R::Text, F::Null},
              {"created_at", R::Text, F::Now, true}, {"updated_at", R::Text, F::Now, true},
              {"deleted_at", R::Text, F::Null, true}},
             true,
             {},
             {{"meeting_id", "meetings", "meeting"}, {"parent_action_id", "actions", "action"}}},
            {"note_card",
             "note_cards",
             {{"id", R::Text, F::Null},
              {"title", R::Text, F::Empty},
              {"body_json", R::Text, F::Null},
              {"body_text", R::Text, F::Null},
              {"conversation_id", R::Text, F::Null},
              {"created_at", R::Text, F::Now, true},
              {"updated_at", R::Text, F::Now, true},
              {"deleted_at", R::Text, F::Null, true}},
             true,
             {},
             {{"conversation_id", "chat_conversations", nullptr}}},
            {"meeting",
             "meetings",
             {{"id", R::Text, F::Null},
              {"title", R::Text, F::Empty},
              {"started_at", R::Text, F::Null, true},
              {"ended_at", R::Text, F::Null, true},
              {"duration_ms", R::Int, F::Null},
              {"audio_path", R::Text, F::Null},
              {"status", R::Text, F::Idle, false, {"idle", "recording", "processing", "done", "error"}},
              {"created_at", R::Text, F::Now, true},
              {"updated_at", R::Text, F::Now, true},
              {"deleted_at", R::Text, F::Null, true}},
             true,
             {}},
            {"transcript_line",
             "transcript_lines",
             {{"id", R::Text, F::Null},
              {"meeting_id", R::Text, F::Null},
              {"speaker_id", R::Text, F::Null},
              {"text", R::Text, F::Empty},
              {"start_ms", R::Int, F::Zero},
              {"end_ms", R::Int, F::Zero},
              {"confidence", R::Real, F::Null},
              {"created_at", R::Text, F::Now, true}},
             false,
             {},
             {{"meeting_id", "meetings", "meeting"}}},
        };
        for (auto& table : t) table.upsert_sql = build_upsert(table.table, table.columns);
        return t;
    }();
    return all;
}

const Table* find_table(const std::string& entity_type) {
    for (const auto& t : tables())
        if (entity_type == t.entity_type) return &t;
    return nullptr;
}

void bind_column(db::Statement& stmt, int index, const Column& column, const Json& payload) {
    switch (column.reader) {
        case Reader::Text:
            if (auto v = payload_text(payload, column.name)) {
                stmt.bind(index, *v);
                return;
            }
            break;
        case Reader::Int:
            if (auto v = payload_int(payload, column.name)) {
                stmt.bind(index, *v);
                return;
            }
            break;
        case Reader::Real:
            if (auto v = payload_real(payload, column.name)) {
                stmt.bind(index, *v);
                return;
            }
            break;
    }
    switch (column.fallback) {
        case Fallback::Null: stmt.bind(index, nullptr); break;
        case Fallback::Empty: stmt.bind(index, ""); break;
        case Fallback::Now: stmt.bind(index, now_rfc3339()); break;
        case Fallback::Zero: stmt.bind(index, std::int64_t{0}); break;
        case Fallback::Medium: stmt.bind(index, "medium"); break;
        case Fallback::Pending: stmt.bind(index, "pending"); break;
        case Fallback::Idle: stmt.bind(index, "idle"); break;
    }
}

// Who a push writes as, and what it asks of the rest of the program.
struct PushContext {
    std::string origin;   // every op is logged under the device that signed the request
    std::string self_id;  // this desktop, the origin between ops and after the push
    // A meeting this program is recording is never deleted by a push: the recording is the
    // newer change. Its row is written again under this desktop so the pushing device gets the
    // meeting back.
    std::function<bool(const std::string&)> being_recorded;
};

// The newest change-log row of an entity, which an op must beat to be written.
struct Logged {
    std::string at;
    std::string origin;
};

constexpr const char* kNewestLoggedSql =
    "SELECT updated_at, origin_device FROM sync_oplog WHERE entity_type = ?1 AND entity_id = ?2 "
    "ORDER BY seq DESC LIMIT 1";

Result<std::optional<Logged>> read_newest(db::Statement& newest, const PushOp& op) {
    QCHECK(newest.reset());
    newest.bind_all(op.entity_type, op.entity_id);
    std::optional<Logged> out;
    if (QTRY(newest.step())) out = Logged{newest.get_text(0), newest.get_text(1)};
    QCHECK(newest.reset());
    return out;
}

// The table an op writes, by its shape alone, or nullptr when it writes nothing: an entity
// type outside the four, an upsert without a payload, or one whose payload row is not the
// entity the op names (it would overwrite another row while the last-writer test looked at
// this one). The steps and the pre-check of a stepped push both decide by this.
const Table* table_written(const PushOp& op) {
    const Table* table = find_table(op.entity_type);
    if (!table || op.op == "delete") return table;
    if (!op.payload.is_object()) return nullptr;
    auto id = op.payload.find("id");
    if (id == op.payload.end() || !id->is_string() || id->get_ref<const std::string&>() != op.entity_id) return nullptr;
    return table;
}

// The time the op's row carries once written: an upserted row its own (a transcript line the
// time it was made), a soft delete the op's. Where the payload has none, the op's time stands for it.
std::string row_time(const Table& table, const PushOp& op) {
    if (op.op != "delete")
        if (auto at = payload_text(op.payload, table.soft_deletable ? "updated_at" : "created_at")) return *at;
    return op.updated_at;
}

// The time an applied op is logged at: the later of its own time and its row's. It decides every
// later op of the entity, here and on every device that follows the pull's times, so all of them
// choose as this desktop did; and neither the op sent again nor a resend of an edit it beat can
// win against it.
std::string winning_time(const Table& table, const PushOp& op) {
    std::string row = row_time(table, op);
    return compare_times(op.updated_at, row) > 0 ? op.updated_at : row;
}

// Last writer wins: a later time, or the same time from a device whose id sorts after.
bool wins(const std::string& at, const std::string& origin, const std::optional<Logged>& newest) {
    if (!newest) return true;
    const int order = compare_times(at, newest->at);
    return order > 0 || (order == 0 && origin > newest->origin);
}

// Whether the row already holds what the upsert would write, each column bound as the upsert
// binds it. A time the payload leaves out would be stamped now by the upsert: it says nothing of
// an edit, so it is not compared.
Result<bool> upsert_changes_nothing(db::Connection& conn, const Table& table, const PushOp& op) {
    std::string sql = std::string("SELECT 1 FROM ") + table.table + " WHERE id = ?1";
    std::vector<std::size_t> compared;
    for (std::size_t i = 1; i < table.columns.size(); ++i) {
        const Column& column = table.columns[i];
        if (column.fallback == Fallback::Now && !op.payload.contains(column.name)) continue;
        compared.push_back(i);
        sql += std::string(" AND ") + column.name + " IS ?" + std::to_string(compared.size() + 1);
    }
    auto stmt = QTRY(conn.prepare(sql));
    stmt.bind(1, op.entity_id);
    for (std::size_t k = 0; k < compared.size(); ++k)
        bind_column(stmt, static_cast<int>(k + 2), table.columns[compared[k]], op.payload);
    return QTRY(stmt.step());
}

// Whether an op is written: its row's time beats the log, or its row keeps a time older than the
// edit (a transcript line keeps the time it was made; a device may send a row time from before
// its edit) and the op's own time beats the log and the op would change the row. Either way it is
// logged at its winning time, which the op sent again (its answer lost) does not beat.
// `assume_changed` stands for a row an earlier op of the same batch writes, whose contents the
// database does not hold yet.
Result<bool> takes(db::Connection& conn, const Table& table, const PushOp& op, const std::string& origin,
                   const std::optional<Logged>& newest, bool assume_changed = false) {
    if (wins(row_time(table, op), origin, newest)) return true;
    if (op.op == "delete" || !wins(op.updated_at, origin, newest)) return false;
    if (assume_changed) return true;
    return !QTRY(upsert_changes_nothing(conn, table, op));
}

// Whether the op leaves the meeting deleted: a delete, or an upsert that carries its delete time.
bool deletes_meeting(const PushOp& op) {
    if (op.op == "delete") return true;
    auto at = op.payload.is_object() ? op.payload.find("deleted_at") : op.payload.end();
    return at != op.payload.end() && !at->is_null();
}

bool keeps_back(const Table& table, const PushOp& op, const PushContext& context) {
    return std::string_view(table.table) == "meetings" && context.being_recorded && deletes_meeting(op) &&
           context.being_recorded(op.entity_id);
}

// The time a meeting kept back from a delete is written again with: this desktop's clock, but
// never at or before the delete it answers, so that the device that sent the delete takes the
// meeting back even when its clock runs ahead (by no more than an op's time may lie past its
// request, see check_ops). A whole second past the delete's own time keeps it later also for a
// device that compares UTC time texts byte by byte.
std::string time_after_delete(const Table& table, const PushOp& op) {
    const SysTime here = quorlen::now();
    const std::int64_t ns = here.time_since_epoch().count();
    Instant latest{ns / 1'000'000'000, ns % 1'000'000'000};
    bool after_delete = false;
    std::vector<std::string> times = {op.updated_at, row_time(table, op)};
    if (op.op != "delete")
        if (auto at = payload_text(op.payload, "deleted_at")) times.push_back(*at);
    for (const auto& text : times) {
        auto instant = read_instant(text);
        if (!instant) continue;
        const Instant next{instant->seconds + 1, instant->nanos};
        if (next > latest) {
            latest = next;
            after_delete = true;
        }
    }
    if (!after_delete) return format_rfc3339(here);
    return format_rfc3339(SysTime(std::chrono::seconds(latest.seconds) + std::chrono::nanoseconds(latest.nanos)));
}

// An op the push did not apply for a reason of this desktop's, which the device is told.
struct SetAside {
    std::size_t index;
    std::string reason;
};
constexpr const char* kMeetingDeleted = "the meeting is deleted";
constexpr const char* kMeetingRecorded = "the meeting is being recorded";

// Whether a transcript line upsert is for a meeting deleted here: nothing is stored for such a
// meeting, as the window's own writers store nothing for it. `gone`, when given, holds meetings
// as earlier ops of the batch leave them, ahead of the database.
Result<bool> for_deleted_meeting(db::Connection& conn, const Table& table, const PushOp& op,
                                 std::map<std::string, bool>* gone = nullptr) {
    if (table.soft_deletable || op.op == "delete") return false;
    auto meeting = payload_text(op.payload, "meeting_id");
    if (!meeting) return false;
    if (!gone) return storage::meeting_deleted(conn, *meeting, /*was_stored=*/false);
    auto it = gone->find(*meeting);
    if (it == gone->end())
        it = gone->emplace(*meeting, QTRY(storage::meeting_deleted(conn, *meeting, /*was_stored=*/false))).first;
    return it->second;
}

// The log row an upsert's trigger just wrote takes the op's winning time; the trigger gave it the
// row's own, which may be older than the edit.
constexpr const char* kLogWinningTimeSql =
    "UPDATE sync_oplog SET updated_at = ?1 WHERE seq = (SELECT MAX(seq) FROM sync_oplog WHERE entity_type = ?2 "
    "AND entity_id = ?3) AND updated_at IS NOT ?1";

struct Prepared {
    db::Statement newest;
    db::Statement set_origin;
    std::optional<db::Statement> log_time;
    std::map<const Table*, db::Statement> upserts;
    std::map<const Table*, db::Statement> deletes;
    std::optional<db::Statement> store_meeting;
    std::set<std::string> kept;  // meetings kept back, for the window
};

enum class Outcome { Applied, Skipped, MeetingDeleted, KeptBack };

// The window lists and opens meetings from the meeting store, under the record's id. A meeting a
// device pushed is put there too (when the store lacks it) and a pushed title replaces the
// store's, so a meeting made or renamed on a phone shows in the window as it does on the phone.
// Only the title follows on an existing store meeting: its status, participants and the rest
// are this desktop's own. A meeting still recording elsewhere is not recording here.
constexpr const char* kStoreMeetingSql =
    "INSERT INTO legacy_meetings (id, title, created_at, duration, status, participants) "
    "SELECT id, title, "
    "COALESCE(CAST(ROUND((julianday(COALESCE(started_at, created_at)) - 2440587.5) * 86400000) AS INTEGER), "
    "CAST(ROUND((julianday(created_at) - 2440587.5) * 86400000) AS INTEGER), "
    "CAST(ROUND((julianday('now') - 2440587.5) * 86400000) AS INTEGER)), "
    "duration_ms, CASE WHEN status = 'recording' THEN 'idle' ELSE status END, '[]' "
    "FROM meetings WHERE id = ?1 AND deleted_at IS NULL "
    "ON CONFLICT(id) DO UPDATE SET title = excluded.title";

// The window's own store and the memory follow an applied write of a meeting, a line or a task.
Status follow_in_window(db::Connection& conn, const Table& table, const PushOp& op,
                        const std::optional<PushedTaskBefore>& task_before,
                        const std::optional<PushedLineBefore>& line_before, WindowFollowUp& follow_up) {
    const std::string_view name(table.table);
    if (name == "meetings") return follow_pushed_meeting(conn, op.entity_id, follow_up);
    if (name == "transcript_lines" && op.op != "delete")
        return follow_pushed_line(conn, op.entity_id, line_before, follow_up);
    if (name == "actions") return follow_pushed_task(conn, op.entity_id, task_before);
    return {};
}

// Applies one op.
Result<Outcome> apply_op(db::Connection& conn, Prepared& prepared, const PushOp& op, const PushContext& context,
                         WindowFollowUp& follow_up) {
    const Table* table = table_written(op);
    if (!table) return Outcome::Skipped;
    const bool is_delete = op.op == "delete";
    if (!QTRY(takes(conn, *table, op, context.origin, QTRY(read_newest(prepared.newest, op))))) return Outcome::Skipped;

    if (keeps_back(*table, op, context)) {
        QCHECK(prepared.set_origin.reset());
        prepared.set_origin.bind(1, context.self_id);
        QTRY(prepared.set_origin.run());
        QTRY(conn.execute("UPDATE meetings SET updated_at = ?1 WHERE id = ?2 AND deleted_at IS NULL",
                          time_after_delete(*table, op), op.entity_id));
        prepared.kept.insert(op.entity_id);
        log::info(kLogTarget, "sync: delete of meeting {} kept back: it is being recorded", op.entity_id);
        return Outcome::KeptBack;
    }
    if (QTRY(for_deleted_meeting(conn, *table, op))) return Outcome::MeetingDeleted;

    std::optional<PushedTaskBefore> task_before;
    if (std::string_view(table->table) == "actions") task_before = QTRY(read_task_before_push(conn, op.entity_id));
    std::optional<PushedLineBefore> line_before;
    if (!is_delete && std::string_view(table->table) == "transcript_lines")
        line_before = QTRY(read_line_before_push(conn, op.entity_id));

    auto& set_origin = prepared.set_origin;
    QCHECK(set_origin.reset());
    set_origin.bind(1, context.origin);
    QTRY(set_origin.run());

    if (is_delete) {
        auto it = prepared.deletes.find(table);
        // A row without soft delete (a transcript line) is removed; its own delete trigger logs
        // the removal under the origin set above, so it travels on to the other devices.
        if (it == prepared.deletes.end())
            it = prepared.deletes
                     .emplace(table, QTRY(conn.prepare(
                                         table->soft_deletable
                                             ? std::string("UPDATE ") + table->table +
                                                   " SET deleted_at = ?1, updated_at = ?2 WHERE id = ?3"
                                             : std::string("DELETE FROM ") + table->table + " WHERE id = ?1")))
                     .first;
        if (!table->soft_deletable) QCHECK(follow_removed_line(conn, op.entity_id, follow_up));
        QCHECK(it->second.reset());
        if (table->soft_deletable) it->second.bind_all(op.updated_at, op.updated_at, op.entity_id);
        else it->second.bind(1, op.entity_id);
        QTRY(it->second.run());
        QCHECK(follow_in_window(conn, *table, op, task_before, line_before, follow_up));
        return Outcome::Applied;
    }
    auto it = prepared.upserts.find(table);
    if (it == prepared.upserts.end()) it = prepared.upserts.emplace(table, QTRY(conn.prepare(table->upsert_sql))).first;
    auto& stmt = it->second;
    QCHECK(stmt.reset());
    for (std::size_t i = 0; i < table->columns.size(); ++i)
        bind_column(stmt, static_cast<int>(i + 1), table->columns[i], op.payload);
    QTRY(stmt.run());
    if (!prepared.log_time) prepared.log_time = QTRY(conn.prepare(kLogWinningTimeSql));
    QCHECK(prepared.log_time->reset());
    prepared.log_time->bind_all(winning_time(*table, op), op.entity_type, op.entity_id);
    QTRY(prepared.log_time->run());
    if (std::string_view(table->table) == "meetings") {
        if (!prepared.store_meeting) prepared.store_meeting = QTRY(conn.prepare(kStoreMeetingSql));
        QCHECK(prepared.store_meeting->reset());
        prepared.store_meeting->bind(1, op.entity_id);
        QTRY(prepared.store_meeting->run());
    }
    QCHECK(follow_in_window(conn, *table, op, task_before, line_before, follow_up));
    return Outcome::Applied;
}

// Why a push was refused: the op at fault, when one is, and the reason.
struct PushFailure {
    std::optional<std::size_t> index;
    std::string reason;
};

// How far past the signed request's own time stamp (itself within the signing window of this
// clock) an op's times may lie: a device's clock a little ahead is fine; one years ahead would
// win every later comparison for the entity and freeze it.
constexpr std::int64_t kOpTimeAhead = 300;

// Checks the ops before anything of the batch is written. Times compare as instants only when
// they are times: any other text, once logged, would sort after (or before) every real time, and
// every later edit of the entity would lose to it for good. So the op's own time and every time
// its payload writes must each be one of the two forms the system writes, and none may lie far
// past the request that carries it.
std::optional<PushFailure> check_ops(const std::vector<PushOp>& ops, std::int64_t request_stamp) {
    const std::int64_t latest = request_stamp > std::numeric_limits<std::int64_t>::max() - kOpTimeAhead
                                    ? std::numeric_limits<std::int64_t>::max()
                                    : request_stamp + kOpTimeAhead;
    auto check_time = [&](const std::string& text, const std::string& what) -> std::optional<std::string> {
        auto instant = read_instant(text);
        if (!instant) return what + " is neither an RFC 3339 time nor a database time";
        if (instant->seconds > latest || (instant->seconds == latest && instant->nanos > 0))
            return what + " lies more than " + std::to_string(kOpTimeAhead) + " s past the request's time stamp";
        return std::nullopt;
    };
    for (std::size_t i = 0; i < ops.size(); ++i) {
        const PushOp& op = ops[i];
        if (auto bad = check_time(op.updated_at, "updated_at")) return PushFailure{i, std::move(*bad)};
        const Table* table = find_table(op.entity_type);
        if (!table || op.op == "delete") continue;
        for (const auto& column : table->columns) {
            if (!column.time) continue;
            if (auto time = payload_text(op.payload, column.name))
                if (auto bad = check_time(*time, std::string("payload ") + column.name))
                    return PushFailure{i, std::move(*bad)};
        }
    }
    return std::nullopt;
}

// Ops per transaction. A large push is applied in steps of this many, the database lock given up
// between them, so that the window's commands are not held up for the whole push.
constexpr std::size_t kPushStep = 200;

// For a push applied in steps: what would make a later step's write fail (a value the table's
// CHECK refuses, a reference to a row that neither exists nor is made by an earlier op) is found
// before the first step commits, so the batch is refused whole as a single transaction refuses
// it. The batch is walked by the steps' own rules (table_written, the last-writer test against
// the log as the earlier ops leave it, the kept-back delete, the lines of a deleted meeting), so
// an op is checked exactly when a step would write it, and a row counts as made exactly when a
// step makes it.
Result<std::optional<PushFailure>> check_writes(db::Connection& conn, const std::vector<PushOp>& ops,
                                                const PushContext& context) {
    using Key = std::pair<std::string, std::string>;
    std::map<Key, Logged> logged;           // (entity type, id) -> the log row an earlier op leaves
    std::map<std::string, bool> gone;       // meeting id -> deleted, as an earlier op leaves it
    std::set<Key> made;                     // (table, id) written by an earlier op
    std::map<Key, bool> exists;             // (table, id) -> held here before the push
    auto newest = QTRY(conn.prepare(kNewestLoggedSql));
    auto held = [&](const char* table, const std::string& id) -> Result<bool> {
        const Key key{table, id};
        if (made.contains(key)) return true;
        auto it = exists.find(key);
        if (it == exists.end()) {
            auto row = QTRY(conn.query_int(std::string("SELECT 1 FROM ") + table + " WHERE id = ?1", id));
            it = exists.emplace(key, row.has_value()).first;
        }
        return it->second;
    };
    auto refuse = [](std::size_t i, std::string reason) {
        return std::optional<PushFailure>(PushFailure{i, std::move(reason)});
    };
    for (std::size_t i = 0; i < ops.size(); ++i) {
        const PushOp& op = ops[i];
        const Table* table = table_written(op);
        if (!table) continue;
        const Key entity{op.entity_type, op.entity_id};
        std::optional<Logged> last;
        const auto earlier = logged.find(entity);
        if (earlier != logged.end()) last = earlier->second;
        else last = QTRY(read_newest(newest, op));
        if (!QTRY(takes(conn, *table, op, context.origin, last, earlier != logged.end()))) continue;
        const bool is_meeting = std::string_view(table->table) == "meetings";
        if (keeps_back(*table, op, context)) {
            logged[entity] = Logged{time_after_delete(*table, op), context.self_id};
            continue;
        }
        if (QTRY(for_deleted_meeting(conn, *table, op, &gone))) continue;
        if (op.op == "delete") {
            // A delete of a row not held here runs, changes nothing and logs nothing.
            if (!QTRY(held(table->table, op.entity_id))) continue;
            if (table->soft_deletable) {
                logged[entity] = Logged{op.updated_at, context.origin};
                if (is_meeting) gone[op.entity_id] = true;
            } else {
                // A removed line is logged at the removal's own time.
                logged[entity] = Logged{now_rfc3339(), context.origin};
                made.erase({table->table, op.entity_id});
                exists[{table->table, op.entity_id}] = false;
            }
            continue;
        }
        for (const auto& column : table->columns) {
            if (column.allowed.empty()) continue;
            auto value = payload_text(op.payload, column.name);
            if (value && std::find(column.allowed.begin(), column.allowed.end(), *value) == column.allowed.end())
                return refuse(i, std::string("CHECK constraint failed: ") + column.name);
        }
        for (const auto& ref : table->references) {
            auto value = payload_text(op.payload, ref.column);
            if (!value) {
                // The one reference column that must be set.
                if (!table->soft_deletable)
                    return refuse(i, std::string("NOT NULL constraint failed: ") + table->table + "." + ref.column);
                continue;
            }
            if (!QTRY(held(ref.table, *value))) return refuse(i, "FOREIGN KEY constraint failed");
        }
        made.insert({table->table, op.entity_id});
        logged[entity] = Logged{winning_time(*table, op), context.origin};
        if (is_meeting) gone[op.entity_id] = deletes_meeting(op);
    }
    return std::optional<PushFailure>{};
}

// What one step did.
struct StepDone {
    std::uint64_t applied = 0;
    std::vector<SetAside> set_aside;
    std::set<std::string> kept;
};

// Applies ops [begin, end) in one transaction; the origin is set back to this desktop's before it
// commits, so no write between two steps is logged under the device.
std::expected<StepDone, PushFailure> apply_step(db::Connection& conn, const std::vector<PushOp>& ops,
                                                std::size_t begin, std::size_t end, const PushContext& context,
                                                WindowFollowUp& follow_up) {
    std::optional<std::size_t> at;  // the op being applied
    auto done = db::with_transaction(conn, [&](db::Connection& c) -> Result<StepDone> {
        StepDone step;
        {
            auto newest = QTRY(c.prepare(kNewestLoggedSql));
            auto set_origin = QTRY(c.prepare("UPDATE sync_ctx SET origin_device = ?1 WHERE id = 1"));
            Prepared prepared{std::move(newest), std::move(set_origin), std::nullopt, {}, {}, std::nullopt, {}};
            for (std::size_t i = begin; i < end; ++i) {
                at = i;
                switch (QTRY(apply_op(c, prepared, ops[i], context, follow_up))) {
                    case Outcome::Applied: ++step.applied; break;
                    case Outcome::Skipped: break;
                    case Outcome::MeetingDeleted: step.set_aside.push_back({i, kMeetingDeleted}); break;
                    case Outcome::KeptBack: step.set_aside.push_back({i, kMeetingRecorded}); break;
                }
            }
            at.reset();
            step.kept = std::move(prepared.kept);
        }
        QTRY(c.execute("UPDATE sync_ctx SET origin_device = ?1 WHERE id = 1", context.self_id));
        return step;
    });
    if (!done) return std::unexpected(PushFailure{at, std::move(done.error())});
    return std::move(*done);
}

// While a push is applied in steps, pulls read the log only up to where it stood when the push
// began, so that no device is sent a part of the batch. A push that begins while another is
// applied fences at that one's start, not its own: its own start lies among the other's rows,
// and would show a part of them once the other has ended.
class PullFence {
public:
    PullFence(SyncShared& shared, std::int64_t before) : shared_(shared), before_(before) {
        if (auto fences = shared_.push_fences.lock()) {
            if (!(*fences)->empty()) before_ = std::min(before_, *(*fences)->begin());
            (*fences)->insert(before_);
        }
    }
    ~PullFence() {
        if (auto fences = shared_.push_fences.lock()) {
            auto it = (*fences)->find(before_);
            if (it != (*fences)->end()) (*fences)->erase(it);
        }
    }
    PullFence(const PullFence&) = delete;
    PullFence& operator=(const PullFence&) = delete;

private:
    SyncShared& shared_;
    std::int64_t before_;
};

// A refused push keeps its status (peers retry on it) and says which op is at fault.
Reply refused_push(const std::string& device_id, const std::vector<PushOp>& ops, const PushFailure& failure) {
    if (!failure.index) {
        log::warn(kLogTarget, "sync: push from {} refused: {}", device_id, failure.reason);
        return empty_reply(500);
    }
    const PushOp& op = ops[*failure.index];
    // The peer's own texts go to the log quoted and cut short: they may hold line breaks and be long.
    auto quoted = [](const std::string& text) { return dump_json(Json(std::string(first_characters(text, 80)))); };
    log::warn(kLogTarget, "sync: push from {} refused at op {} ({} {}): {}", device_id, *failure.index,
              quoted(op.entity_type), quoted(op.entity_id), failure.reason);
    Json body = Json::object();
    body["index"] = *failure.index;
    body["entity_type"] = op.entity_type;
    body["entity_id"] = op.entity_id;
    body["reason"] = failure.reason;
    Reply reply = json_reply(body);
    reply.status = 500;
    return reply;
}

}  // namespace

Result<Json> oplog_row_to_op(const db::Statement& row) {
    for (int col = 0; col < 6; ++col) {
        int want = col == 0 ? SQLITE_INTEGER : SQLITE_TEXT;
        if (row.column_type(col) != want) return fail(row.invalid_column_type(col));
    }
    Json payload = nullptr;
    if (!row.is_null(6)) {
        std::string text = row.get_text(6);
        Json parsed = Json::parse(text, nullptr, false);
        if (!parsed.is_discarded()) payload = sorted_json(parsed);
    }
    Json op = Json::object();
    op["seq"] = row.get_int(0);
    op["entity_type"] = row.get_text(1);
    op["entity_id"] = row.get_text(2);
    op["op"] = row.get_text(3);
    op["updated_at"] = row.get_text(4);
    op["origin_device"] = row.get_text(5);
    op["payload"] = std::move(payload);
    return op;
}

Reply handle_pull(const SyncServerState& state, const std::string& device_id, std::string_view query) {
    PullParams params = read_pull_params(query);
    if (state.service && state.service->before_pull_waits) state.service->before_pull_waits();
    auto conn = state.db->conn.lock();
    if (!conn) return empty_reply(500);
    // The log as it stood before the earliest push still being applied. Read under the database
    // lock, under which a stepped push adds its fence before its first step commits: a fence read
    // before the lock could miss a push that began meanwhile and then serve its first steps.
    std::int64_t fence = std::numeric_limits<std::int64_t>::max();
    if (state.service)
        if (auto fences = state.service->push_fences.lock(); fences && !(*fences)->empty()) fence = *(*fences)->begin();
    auto page = [&]() -> Result<Json> {
        auto stmt = QTRY((*conn)->prepare(
            "SELECT seq, entity_type, entity_id, op, updated_at, origin_device, payload_json FROM sync_oplog "
            "WHERE seq > ?1 AND origin_device <> ?2 AND seq <= ?4 ORDER BY seq ASC LIMIT ?3"));
        stmt.bind_all(params.since, device_id, params.limit, fence);
        Json ops = Json::array();
        while (QTRY(stmt.step())) ops.push_back(QTRY(oplog_row_to_op(stmt)));
        return ops;
    }();
    if (!page) return empty_reply(500);
    std::int64_t max_seq = page->empty() ? params.since : page->back()["seq"].get<std::int64_t>();
    bool has_more = false;
    if (static_cast<std::int64_t>(page->size()) == params.limit) {
        auto more = (*conn)->query_int(
            "SELECT EXISTS(SELECT 1 FROM sync_oplog WHERE seq > ?1 AND origin_device <> ?2 AND seq <= ?3)", max_seq,
            device_id, fence);
        if (!more) return empty_reply(500);
        has_more = more->value_or(0) == 1;
    }
    // The watermark is informative only; a failed update leaves the reply as it is.
    (void)(*conn)->execute(
        "UPDATE sync_devices SET last_pull_seq = ?1, last_seen_at = datetime('now') WHERE device_id = ?2", max_seq,
        device_id);
    Json reply = Json::object();
    reply["ops"] = std::move(*page);
    reply["maxSeq"] = max_seq;
    reply["hasMore"] = has_more;
    return json_reply(reply);
}

Reply handle_push(const SyncServerState& state, const std::string& device_id, std::string_view body,
                  std::int64_t request_stamp) {
    auto ops = read_push_request(body);
    if (!ops) return empty_reply(400);
    if (auto refused = check_ops(*ops, request_stamp)) return refused_push(device_id, *ops, *refused);
    PushContext context{device_id, state.device_id, {}};
    if (state.app)
        context.being_recorded = [states = &state.app->states()](const std::string& id) {
            return recording::is_being_recorded(*states, id);
        };
    const bool in_steps = ops->size() > kPushStep;
    std::optional<PullFence> fence;
    if (in_steps) {
        // The check and the fence under one hold of the lock: no step has committed before every
        // pull that can see the push's rows also sees its fence.
        auto conn = state.db->conn.lock();
        if (!conn) return empty_reply(500);
        auto refused = check_writes(**conn, *ops, context);
        if (!refused) return refused_push(device_id, *ops, PushFailure{std::nullopt, refused.error()});
        if (*refused) return refused_push(device_id, *ops, **refused);
        auto before = (*conn)->query_int("SELECT COALESCE(MAX(seq), 0) FROM sync_oplog");
        if (!before) return refused_push(device_id, *ops, PushFailure{std::nullopt, before.error()});
        if (state.service) fence.emplace(*state.service, before->value_or(0));
    }
    std::uint64_t applied = 0;
    std::vector<SetAside> set_aside;
    Result<std::optional<std::int64_t>> max_seq = std::nullopt;
    for (std::size_t begin = 0; begin == 0 || begin < ops->size(); begin += kPushStep) {
        if (begin > 0) {
            if (state.service && state.service->between_push_steps) state.service->between_push_steps(begin);
            // A command woken when the lock was given up gets the time to take it before the next step.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        const std::size_t end = std::min(ops->size(), begin + kPushStep);
        WindowFollowUp follow_up;
        std::set<std::string> kept;
        {
            auto conn = state.db->conn.lock();
            if (!conn) return empty_reply(500);
            auto step = apply_step(**conn, *ops, begin, end, context, follow_up);
            if (!step) return refused_push(device_id, *ops, step.error());
            applied += step->applied;
            set_aside.insert(set_aside.end(), step->set_aside.begin(), step->set_aside.end());
            kept = std::move(step->kept);
            // The recording files of meetings the step deleted go once it has committed.
            storage::remove_queued_recording_files(**conn);
            if (end == ops->size()) max_seq = (*conn)->query_int("SELECT COALESCE(MAX(seq), 0) FROM sync_oplog");
        }
        if (state.app) {
            lib::AppHandle app = *state.app;
            hand_on(app, follow_up);
            for (const auto& id : kept) app.emit("sync://recording-kept", Json(id));
        }
    }
    Json reply = Json::object();
    reply["appliedMaxSeq"] = max_seq && *max_seq ? **max_seq : 0;
    reply["applied"] = applied;
    // What was not applied for this desktop's reasons, in the form a refusal names an op in.
    if (!set_aside.empty()) {
        Json list = Json::array();
        for (const auto& aside : set_aside) {
            const PushOp& op = (*ops)[aside.index];
            list.push_back({{"index", aside.index}, {"entity_type", op.entity_type}, {"entity_id", op.entity_id},
                            {"reason", aside.reason}});
        }
        reply["notApplied"] = std::move(list);
    }
    return json_reply(reply);
}

}  // namespace quorlen::sync
