/*
 * Keeps cloud calls that failed in the pending_cloud_calls table and sends them again later.
 * queue_failed_call writes or refreshes a row and returns the notice text;
 * retry_pending_cloud_calls sends the due rows through the dispatcher, hands each answer to the
 * handler for its follow-up kind, then deletes the row or raises its retry count. Handlers must be
 * registered before a run, or an answer with a follow-up finds no taker and is lost with its row.
 * The database connection is taken in short blocks and given back before a model is called, and
 * one mutex keeps runs from overlapping.
 */
#include "llm/cloud_queue.h"

#include <algorithm>
#include <array>
#include <map>
#include <mutex>

#include "core/log.h"
#include "db/db_state.h"
#include "db/row_fields.h"
#include "lib/app.h"
#include "llm/budget.h"
#include "llm/dispatcher.h"
#include "llm/follow_up_flight.h"
#include "llm/local_catalog.h"
#include "llm/local_state.h"
#include "llm/provider_keys.h"
#include "llm/routes.h"
#include "net/http_client.h"

// The specialisation has to stand before the code that converts a notice, because it must be
// declared before its first use and CloudQueueNotice holds a LocalFallback.
template <>
struct quorlen::fields::Record<quorlen::llm::LocalFallback> {
    using R = quorlen::llm::LocalFallback;
    static constexpr const char* name = "LocalFallback";
    static constexpr auto list = std::tuple{
        required("modelId", &R::modelId), required("plainLabel", &R::plainLabel)};
};

template <>
struct quorlen::fields::Record<quorlen::llm::CloudQueueNotice> {
    using R = quorlen::llm::CloudQueueNotice;
    static constexpr const char* name = "CloudQueueNotice";
    // localFallback is the one optional key, since pick_local_fallback gives nothing when no model
    // is downloaded or when the catalogue or database cannot be read.
    static constexpr auto list = std::tuple{
        required("queuedId", &R::queuedId), required("providerId", &R::providerId), required("modelId", &R::modelId),
        required("originalError", &R::originalError), optional("localFallback", &R::localFallback)};
};

// The listing leaves out the follow-up (column 10), which the queue reads on its own.
template <>
struct quorlen::fields::Record<quorlen::llm::PendingCloudCall> {
    using R = quorlen::llm::PendingCloudCall;
    static constexpr const char* name = "PendingCloudCall";
    // The fields stand in the order of the SELECT in list_pending_cloud_calls, from id as column 0
    // to last_attempted_at as column 9. Keep the two in step.
    static constexpr auto list = std::tuple{
        required("id", &R::id), required("queuedAt", &R::queuedAt), optional("taskId", &R::taskId),
        required("providerId", &R::providerId), required("modelId", &R::modelId),
        required("requestJson", &R::requestJson), required("userConfirmedOverWarn", &R::userConfirmedOverWarn),
        optional("lastError", &R::lastError), required("retryCount", &R::retryCount),
        optional("lastAttemptedAt", &R::lastAttemptedAt)};
};

namespace quorlen::llm {
namespace {

constexpr const char* kCloudQueueLog = "quorlen::llm::queue";

// Lowers only the ASCII letters A to Z, so the result does not depend on the locale and the other
// bytes of UTF-8 text stay as they are.
std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// The follow-up column: {"kind": ..., "subject": ...}; anything else is no follow-up.
std::optional<QueuedFollowUp> follow_up_from_text(const std::optional<std::string>& text) {
    // A row queued without a follow-up holds NULL here. Text that does not parse also ends as no
    // follow-up rather than as an error, so bad JSON in one row cannot make the whole listing
    // fail.
    if (!text) return std::nullopt;
    auto v = parse_json(*text);
    if (!v || !v->is_object()) return std::nullopt;
    auto kind = v->find("kind");
    auto subject = v->find("subject");
    if (kind == v->end() || !kind->is_string() || subject == v->end() || !subject->is_string()) return std::nullopt;
    return QueuedFollowUp{kind->get<std::string>(), subject->get<std::string>()};
}

// Writes the text that doubles as the look-up key: queue_failed_call and drop_superseded_calls
// compare the whole column with it. Changing the keys or their layout would leave rows already
// stored without a match.
std::optional<std::string> follow_up_to_text(const std::optional<QueuedFollowUp>& follow_up) {
    if (!follow_up) return std::nullopt;
    Json j = Json::object();
    j["kind"] = follow_up->kind;
    j["subject"] = follow_up->subject;
    return dump_json(j);
}

// The mutex guards by_kind, which is written by registration and read during a retry run.
struct AnswerHandlers {
    std::mutex mutex;
    std::map<std::string, QueuedAnswerHandler> by_kind;
};
// Built on first use, so a handler can be registered even while other static objects are still
// being set up.
AnswerHandlers& answer_handlers() {
    static AnswerHandlers h;
    return h;
}

// Returns a copy, so the mutex is free again while the handler runs and a handler may itself
// register or remove one. An unknown kind gives an empty function, which the retry run tests
// before calling.
QueuedAnswerHandler answer_handler(const std::string& kind) {
    std::lock_guard<std::mutex> lock(answer_handlers().mutex);
    auto it = answer_handlers().by_kind.find(kind);
    return it == answer_handlers().by_kind.end() ? QueuedAnswerHandler() : it->second;
}

Result<PendingCloudCall> pending_from_row(const db::Statement& row) {
    auto call = QTRY(db::rows::read<PendingCloudCall>(row));
    // Column 10 is counted from 0, so follow_up must stay the eleventh column of the SELECT or
    // this number has to change with it.
    call.followUp = follow_up_from_text(QTRY(db::rows::Strict::read<std::optional<std::string>>(row, 10)));
    return call;
}

// Held for a whole retry run, model calls included, so two runs cannot read the same row and both
// send it.
std::mutex& retry_run_mutex() {
    static std::mutex m;
    return m;
}

}  // namespace

// The search is case-sensitive, so it needs the text as written, not the lowered copy that
// classify_error makes.
bool timed_out_after_send(std::string_view error_text) {
    return error_text.find(net::kTimedOutAfterSend) != std::string_view::npos;
}

bool classify_error(std::string_view error_text) {
    // The phrases must be in lower case because they are looked up in the lowered text. "returned
    // 5" covers the 5xx answers: "returned 500" and "returned 529" match, "returned 404" does not.
    static constexpr std::array<std::string_view, 11> kOutageTexts = {
        "timed out", "couldn't reach", "couldn't connect", "network error", "connection refused", "connection reset",
        "dns", "no route to host", "returned 5", "503", "502"};
    // Tested before the table, because a text about such a time-out could also contain one of the
    // phrases and would then count as an outage.
    if (timed_out_after_send(error_text)) return false;
    auto text = lower(error_text);
    return std::any_of(kOutageTexts.begin(), kOutageTexts.end(),
                       [&](std::string_view t) { return text.find(t) != std::string::npos; });
}

std::string redact_error(std::string text, std::string_view api_key) {
    // An empty key is skipped because an empty search text is found at every position, and the
    // loop would never end.
    if (!api_key.empty()) {
        for (auto at = text.find(api_key); at != std::string::npos; at = text.find(api_key, at))
            text.replace(at, api_key.size(), "[redacted]");
    }
    // An address keeps its scheme, host and path; its query (which may hold a key) goes.
    for (std::string_view scheme : {"http://", "https://"}) {
        // The scheme stays in the text, so the next search starts one character further on;
        // starting at the same place would find the same address again.
        for (auto at = text.find(scheme); at != std::string::npos; at = text.find(scheme, at + 1)) {
            // The address runs to the next white space, quote or angle bracket, or to the end of
            // the text. A question mark counts only before that point, since a later one belongs
            // to the message. An address ending in "/a?key=k1" and followed by " failed" is left
            // as "/a failed".
            auto end = text.find_first_of(" \t\r\n\"'<>", at);
            if (end == std::string::npos) end = text.size();
            auto q = text.find('?', at);
            if (q != std::string::npos && q < end) text.erase(q, end - q);
        }
    }
    return text;
}

// Offers a downloaded local model, looking through the tiers in the order Standard, Pro, Light and
// within a tier in the order of the merged list. A failed read gives nothing instead of an error,
// so the offer can drop out without failing the notice.
std::optional<LocalFallback> pick_local_fallback(const lib::AppHandle& app) {
    auto catalog = load_local_catalog(app);
    if (!catalog) return std::nullopt;
    // Declared outside the block so that the results outlive the connection, which is given back
    // before the merge.
    std::vector<LocalModelState> rows;
    std::optional<SystemCapabilities> caps;
    {
        auto conn = lock_app_db(app);
        if (!conn) return std::nullopt;
        auto r = list_local_model_state(**conn);
        if (!r) return std::nullopt;
        auto c = get_system_capabilities(**conn);
        if (!c) return std::nullopt;
        rows = std::move(*r);
        caps = std::move(*c);
    }
    auto merged = merge_local_models_with_state((*catalog)->models, rows, caps);
    for (ModelTier tier : {ModelTier::Standard, ModelTier::Pro, ModelTier::Light})
        for (const auto& m : merged)
            if (m.entry.tier == tier && m.state.downloadStatus == DownloadStatus::Downloaded)
                return LocalFallback{m.entry.id, m.entry.plainLabel};
    return std::nullopt;
}

Json cloud_queue_notice_to_json(const CloudQueueNotice& n) { return db::rows::to_json(n); }

Json pending_cloud_call_to_json(const PendingCloudCall& c) { return db::rows::to_json(c); }

// Gives the oldest call first, which is also the order in which a retry run sends them. One row
// that cannot be read ends the whole listing with its error.
Result<std::vector<PendingCloudCall>> list_pending_cloud_calls(db::Connection& conn) {
    auto stmt = QTRY(conn.prepare(
        "SELECT id, queued_at, task_id, provider_id, model_id, request_json, user_confirmed_over_warn, last_error, "
        "retry_count, last_attempted_at, follow_up FROM pending_cloud_calls ORDER BY queued_at ASC"));
    std::vector<PendingCloudCall> out;
    while (QTRY(stmt.step())) out.push_back(QTRY(pending_from_row(stmt)));
    return out;
}

// An id that is no longer there is no error: the DELETE matches no row and the status is still
// success.
Status delete_pending_cloud_call(db::Connection& conn, std::int64_t id) {
    QTRY(conn.execute("DELETE FROM pending_cloud_calls WHERE id = ?1", id));
    return {};
}

Status drop_superseded_calls(const lib::AppHandle& app, const QueuedFollowUp& follow_up) {
    auto conn = QTRY(lock_app_db(app));
    // The dereference has a value here, because follow_up_to_text gives nothing only for an empty
    // optional and this function is passed a real follow-up.
    QTRY(conn->execute("DELETE FROM pending_cloud_calls WHERE follow_up = ?1", *follow_up_to_text(follow_up)));
    return {};
}

Result<std::string> queue_failed_call(const lib::AppHandle& app, RouterTask task, const std::string& provider_id,
                                      const CompletionRequest& request, bool user_confirmed_over_warn,
                                      const std::string& failure_text,
                                      const std::optional<QueuedFollowUp>& follow_up) {
    // Serialising comes before the connection is taken, so a request that cannot be written as
    // JSON leaves the table untouched and the exception becomes a failed result.
    std::string request_json;
    try {
        request_json = dump_json(completion_request_to_json(request));
    } catch (const std::exception& e) {
        return fail(std::string("Failed to serialize request for queue: ") + e.what());
    }
    std::int64_t queued_id = 0;
    {
        auto conn = QTRY(lock_app_db(app));
        const auto follow_up_text = follow_up_to_text(follow_up);
        const auto confirmed = static_cast<std::int64_t>(user_confirmed_over_warn ? 1 : 0);
        // One transaction holds the look-up and the write that depends on it, and its result is
        // the id of the row, whether refreshed or new.
        queued_id = QTRY(db::with_transaction(*conn, [&](db::Connection& c) -> Result<std::int64_t> {
            // A call for the same subject and purpose is already waiting (the user asked twice
            // during the outage): it takes the newer request, so recovery sends one call.
            if (follow_up_text) {
                auto waiting = QTRY(c.query_int("SELECT id FROM pending_cloud_calls WHERE follow_up = ?1 ORDER BY id LIMIT 1",
                                                *follow_up_text));
                if (waiting) {
                    // queued_at and retry_count are left alone, so the row keeps its place and its
                    // back-off step. With a count of 3 it is next due 60 << 2 = 240 s after this
                    // update, because last_attempted_at moves to now.
                    QTRY(c.execute("UPDATE pending_cloud_calls SET task_id = ?2, provider_id = ?3, model_id = ?4, "
                                   "request_json = ?5, user_confirmed_over_warn = ?6, last_error = ?7, "
                                   "last_attempted_at = datetime('now') WHERE id = ?1",
                                   *waiting, router_task_id(task), provider_id, request.model, request_json, confirmed,
                                   failure_text));
                    return *waiting;
                }
            }
            // A call without a follow-up has nothing to match on, so it gets a row of its own
            // every time. The count starts at 0, which retry_due takes as due at once.
            QTRY(c.execute(
                "INSERT INTO pending_cloud_calls (queued_at, task_id, provider_id, model_id, request_json, "
                "user_confirmed_over_warn, last_error, retry_count, last_attempted_at, follow_up) "
                "VALUES (datetime('now'), ?1, ?2, ?3, ?4, ?5, ?6, 0, datetime('now'), ?7)",
                router_task_id(task), provider_id, request.model, request_json, confirmed, failure_text, follow_up_text));
            return c.last_insert_rowid();
        }));
    }
    // The block above has ended, which matters because pick_local_fallback asks for the connection
    // itself. The row is stored by now, so a failure below loses the notice but not the queued
    // call.
    CloudQueueNotice notice{queued_id, provider_id, request.model, failure_text, pick_local_fallback(app)};
    try {
        return std::string(kOfflineFailurePrefix) + dump_json(cloud_queue_notice_to_json(notice));
    } catch (const std::exception& e) {
        return fail(std::string("Failed to serialize offline failure: ") + e.what());
    }
}

// Keeps one handler per kind: a second registration replaces the first, and an empty function
// removes it.
void set_queued_answer_handler(const std::string& kind, QueuedAnswerHandler handler) {
    std::lock_guard<std::mutex> lock(answer_handlers().mutex);
    if (handler) answer_handlers().by_kind[kind] = std::move(handler);
    else answer_handlers().by_kind.erase(kind);
}

bool retry_due(const PendingCloudCall& call, SysTime now_time) {
    // A row with no failed retry, with no last attempt, or with a time that reads as 0 is due at
    // once, so an unusable time cannot hold it back for good.
    if (call.retryCount == 0 || !call.lastAttemptedAt) return true;
    auto last_ms = parse_sqlite_datetime(*call.lastAttemptedAt);
    if (last_ms == 0) return true;
    std::int64_t wait_s = 3600;
    // The doubling covers counts 1 to 6, from 60 s to 60 << 5 = 1920 s; from 7 on the hour set
    // above applies, which also keeps the shift in range. Count 0 has already returned, so the
    // subtraction cannot wrap.
    if (call.retryCount <= 6) wait_s = std::min<std::int64_t>(60LL << (call.retryCount - 1), 3600);
    return to_unix_millis(now_time) >= last_ms + wait_s * 1000;
}

Status retry_pending_cloud_calls(const lib::AppHandle& app, RetryOptions options) {
    // Taken before the rows are read, so a caller that had to wait sees the table as the previous
    // run left it.
    std::lock_guard<std::mutex> single_flight(retry_run_mutex());
    std::vector<PendingCloudCall> rows;
    {
        auto conn = QTRY(lock_app_db(app));
        rows = QTRY(list_pending_cloud_calls(*conn));
    }
    if (rows.empty()) return {};
    auto current = now();
    if (!options.every_row)
        std::erase_if(rows, [&](const PendingCloudCall& c) { return !retry_due(c, current); });
    if (rows.empty()) return {};
    log::info(kCloudQueueLog, "Retrying {} pending cloud call(s)", rows.size());

    // A null dispatcher does not end the run: the check inside attempt turns it into an error for
    // the row, which then counts as a failed retry.
    auto* dispatcher = app.states().get<LlmDispatcher>();
    for (const auto& row : rows) {
        // A call for the same subject and purpose is being made now: when it goes through it
        // replaces this row, and sending both would pay twice and store two answers. While this
        // one is made, whoever asks for the subject gets its outcome.
        std::optional<FollowUpTurn> turn;
        if (row.followUp) {
            // Without a turn the row is passed over untouched: its retry count and last attempt
            // stay as they are, so its back-off does not grow.
            turn = try_follow_up_turn(*row.followUp);
            if (!turn) continue;
            auto conn = lock_app_db(app);
            if (!conn) continue;
            // The list was read before the turn was won, so a direct call may have gone through in
            // between and removed this row with drop_superseded_calls. The second look, made while
            // holding the turn, catches that. A failed query skips the row as well.
            auto still = (*conn)->query_int("SELECT 1 FROM pending_cloud_calls WHERE id = ?1", row.id);
            if (!still || !*still) continue;
        }
        // Both are filled in by attempt and outlive it: the failure branch needs the key to redact
        // the error text, and sent to know whether the call was handed to the dispatcher.
        std::string key;
        bool sent = false;
        // As a lambda, its early returns end in one variable, so an unreadable request, missing
        // clients and a failed call all pass through the same failure branch.
        auto attempt = [&]() -> Result<CompletionResponse> {
            auto request = QTRY_CTX("Failed to deserialize queued request: ", completion_request_from_text(row.requestJson));
            // A key inside the stored request wins; otherwise the one now in the keychain is used,
            // so a key replaced since queueing takes effect. With neither, the call goes on with
            // an empty key.
            if (request.apiKey.empty()) {
                auto stored = keyring_get_api_key(row.providerId);
                if (stored && *stored) request.apiKey = **stored;
            }
            // Copied before the request is moved into the dispatcher, after which its own apiKey
            // can no longer be relied on.
            key = request.apiKey;
            if (!dispatcher) return fail("the language-model clients are not ready");
            // Set just before the hand-over, so failures above this point are not passed to
            // record_failed_call.
            sent = true;
            return dispatcher_complete(*dispatcher, app, row.providerId, std::move(request));
        };
        auto started = std::chrono::steady_clock::now();
        auto answer = attempt();
        auto duration_ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
        if (answer) {
            log::info(kCloudQueueLog, "Retry succeeded for queued call {}", row.id);
            // The answer goes where the direct call would have put it before the row leaves
            // the queue: a crash in between sends the call again rather than losing the answer.
            std::optional<std::string> not_stored;
            if (row.followUp) {
                if (auto handler = answer_handler(row.followUp->kind)) {
                    if (auto stored = handler(app, row.followUp->subject, *answer); !stored) {
                        log::warn(kCloudQueueLog, "Queued call {} answered, but its {} could not be stored: {}", row.id,
                                  row.followUp->kind, stored.error());
                        not_stored = stored.error();
                    }
                } else {
                    log::warn(kCloudQueueLog, "Queued call {} answered, but nothing takes a {} answer", row.id,
                              row.followUp->kind);
                    // A missing handler counts as a failed store: the row still leaves the queue,
                    // but the failed event goes out instead of the completed one.
                    not_stored = "nothing takes a " + row.followUp->kind + " answer";
                }
            }
            auto entry = usage_entry(app, row.providerId, row.modelId, row.taskId, answer->usage, duration_ms);
            if (auto conn = lock_app_db(app)) {
                // The row leaves the queue and its usage is recorded together, so a crash between
                // the two can neither send it again nor lose the cost.
                (void)db::with_transaction(**conn, [&](db::Connection& c) -> Status {
                    // A failed delete returns here, before the ledger is written. A failed ledger
                    // write is only logged, so it does not keep the row in the queue.
                    QCHECK(delete_pending_cloud_call(c, row.id));
                    if (auto w = insert_usage_ledger(c, entry); !w)
                        log::warn(kCloudQueueLog, "Failed to write usage ledger: {}", w.error());
                    return {};
                });
            }
            Json payload = Json::object();
            payload["id"] = row.id;
            payload["providerId"] = row.providerId;
            payload["taskId"] = row.taskId ? Json(*row.taskId) : Json(nullptr);
            // Completed means the answer is where the caller would look for it.
            if (turn) turn->end(not_stored.value_or("the queued call's answer was not stored"));
            if (not_stored) {
                payload["error"] = *not_stored;
                app.emit(kQueuedCallFailedEvent, payload);
            } else {
                app.emit(kQueuedCallCompletedEvent, payload);
            }
        } else {
            // Redacted first, because this text goes on to the failure record, the holder of the
            // turn, the log and the row's last_error.
            auto text = redact_error(answer.error(), key);
            if (sent)
                record_failed_call(app, row.providerId, row.modelId, row.taskId, text, duration_ms,
                                   "Failed to write usage ledger: ");
            if (turn) turn->end(text);
            if (timed_out_after_send(text)) {
                // The server is back but too slow for the call: another unattended try would
                // keep it busy again for nothing.
                log::warn(kCloudQueueLog, "Queued call {} leaves the queue: the server took it but did not finish in time",
                          row.id);
                if (auto conn = lock_app_db(app)) (void)delete_pending_cloud_call(**conn, row.id);
                continue;
            }
            // Failures before sending count too. The first one sets the count to 1, so unless
            // every_row is set the next try comes 60 s later at the earliest.
            if (auto conn = lock_app_db(app))
                (void)(*conn)->execute(
                    "UPDATE pending_cloud_calls SET retry_count = retry_count + 1, last_attempted_at = datetime('now'), "
                    "last_error = ?2 WHERE id = ?1",
                    row.id, text);
            log::debug(kCloudQueueLog, "Retry still failing for queued call {}: {}", row.id, text);
        }
    }
    // A row that fails does not fail the run: success means that the list was worked through.
    return {};
}

}  // namespace quorlen::llm
