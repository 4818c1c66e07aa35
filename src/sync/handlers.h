#pragma once
// The route handlers of the sync server, free of the HTTP library: each takes the request's
// parts and gives a Reply that the server writes out.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"
#include "db/sqlite.h"
#include "sync/state.h"

namespace quorlen::sync {

inline constexpr std::size_t kBodyLimit = 209715200;  // 200 MiB
// What a body not yet covered by a verified signature may hold: its own share, and the pool
// that all such bodies borrow from beyond it.
inline constexpr std::size_t kUnprovenBodyShare = 16 * 1024;
inline constexpr std::size_t kUnprovenBodyPool = 16u * 1024 * 1024;
// Past those, such a body (a long recording uploaded on a fresh connection) goes to an unnamed
// file; all of them together hold at most kUnprovenSpill (state.h) on disk.
// A pairing request is three short strings: anything bigger is not one.
inline constexpr std::size_t kPairBodyLimit = 4096;
inline constexpr const char* kLogTarget = "quorlen_desktop_lib::sync::server";
inline constexpr const char* kTextPlain = "text/plain; charset=utf-8";

struct Reply {
    int status = 200;
    std::string content_type;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
};
Reply empty_reply(int status);
Reply text_reply(int status, std::string text);
// 200 with compact JSON, or 500 with the writer's error text when the value cannot be written.
Reply json_reply(const Json& value);

// ---- request authentication ----

struct AuthHeaders {
    std::string device_id;
    std::int64_t timestamp = 0;
    std::string signature;
};
using HeaderLookup = std::function<std::optional<std::string>(const char* name)>;
// The three signing headers by the protocol's rules; nullopt when any is missing or malformed.
std::optional<AuthHeaders> read_auth_headers(const HeaderLookup& header);
std::optional<std::int64_t> parse_i64(std::string_view text);
std::string string_to_sign(std::string_view method, std::string_view path_and_query, std::int64_t timestamp,
                           std::string_view body_sha256_hex);
// Refusal reasons: "stale timestamp", "unknown device", "bad signature encoding", "signature mismatch".
Status verify_signature(db::Connection& conn, const std::string& device_id, std::int64_t timestamp,
                        std::string_view signature, std::string_view to_sign, std::int64_t now);
// What a signed write's headers show before its body is read: the signature covers the body,
// so the token can only be checked once the body is whole.
enum class HeadStanding {
    Unknown,    // the device is not paired: refused at once
    Named,      // a paired device is named, but the time stamp or the signature cannot pass
    Plausible,  // a paired device, a time stamp within the window, a signature of the right
                // form not yet used: the body may come from the device itself
    Home,       // all that, from the address where the device last proved itself
};
// `peer`: the sender's IPv4 address (host order).
std::expected<HeadStanding, int> check_head(const SyncServerState& state, const AuthHeaders& headers,
                                            std::uint32_t peer);
// Notes that `device_id` has proven itself from `peer`.
void remember_proven(const SyncServerState& state, const std::string& device_id, std::uint32_t peer);
// The authenticated device id, or the refusal to answer: 401 with an empty body (a plain text
// that says by how much the device's clock is off, when the request is the device's own but
// signed too far from this clock), or 500 for a poisoned lock. A write (any method but GET and
// HEAD) is refused when the same signed request was already served; a repeated read is served
// again, since it changes nothing.
std::expected<std::string, Reply> authenticate(const SyncServerState& state, const AuthHeaders& headers,
                                               std::string_view method, std::string_view path_and_query,
                                               std::string_view body);
// The same for a body known by its SHA-256 (lower-case hex), computed as it arrived.
std::expected<std::string, Reply> authenticate_digest(const SyncServerState& state, const AuthHeaders& headers,
                                                      std::string_view method, std::string_view path_and_query,
                                                      std::string_view body_sha256_hex);
// Where bodies too large for memory wait until their signature is checked.
std::filesystem::path incoming_folder();

// ---- routes ----

Reply handle_health(const SyncServerState& state);
// `body` is the raw JSON body; the content type was checked by the server. `peer` is the
// sender's IPv4 address (host order), which wrong codes count against.
Reply handle_pair(const SyncServerState& state, std::string_view body, std::uint32_t peer);
Reply handle_pull(const SyncServerState& state, const std::string& device_id, std::string_view query);
// `request_stamp` is the signed request's time stamp: no op may carry a time far past it.
Reply handle_push(const SyncServerState& state, const std::string& device_id, std::string_view body,
                  std::int64_t request_stamp);
Reply handle_audio_get(const SyncServerState& state, const std::string& meeting_id);
Reply handle_audio_put(const SyncServerState& state, const std::string& meeting_id, std::string_view body);

// ---- shared pieces ----

// One change-log row (seq, entity_type, entity_id, op, updated_at, origin_device, payload_json) as an Op.
Result<Json> oplog_row_to_op(const db::Statement& row);
// The folder uploads go to: {app data}/sync_audio, or "sync_audio" when there is no app data folder.
std::filesystem::path audio_folder();
std::uint64_t unix_now_seconds();

}  // namespace quorlen::sync
