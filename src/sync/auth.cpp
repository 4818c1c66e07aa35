// Request signing: the headers, the string to sign, the signature check and the record of
// writes already served.
#include <chrono>
#include <limits>

#include "sync/crypto.h"
#include "sync/handlers.h"
#include "sync/token_seal.h"

namespace quorlen::sync {

namespace {

// Decides whether a request comes from a paired device. The headers are parsed, the signed text is
// rebuilt from method, path, time stamp and body hash, and its HMAC under the device's stored
// token is compared with the signature sent. check_head ranks a request by its headers alone and
// records nothing; authenticate_digest judges the whole request and lets a signature serve only
// once unless the method is GET or HEAD. Both take the time from signing_now and allow this many
// seconds either way. The seen signatures and the proven peers are shared state, each behind its
// own lock.
constexpr std::int64_t kClockWindow = 120;

// Tab, space and visible ASCII pass, and so does an empty value. Bytes of accented or other
// non-ASCII letters lie above 0x7E and are refused.
bool printable(std::string_view value) {
    for (unsigned char c : value)
        if (c != 0x09 && (c < 0x20 || c > 0x7E)) return false;
    return true;
}

// Remembers a verified (device, signature) pair; false when it was already seen in the window.
bool first_use(SyncShared& shared, const std::string& device_id, const std::string& signature, std::int64_t now) {
    auto cache = shared.replay.lock();
    // Without the record a repeat cannot be ruled out, so a failed lock counts as one and the
    // write is refused.
    if (!cache) return false;
    auto& seen = (*cache)->seen;
    // Kept through the last second of its window: a signature still passes the clock check then.
    for (auto it = seen.begin(); it != seen.end();) it = it->second < now ? seen.erase(it) : std::next(it);
    // A repeat leaves the stored entry and its expiry as they are, so it does not extend its own
    // window. The device id is part of the key, so equal signatures from two devices do not clash.
    auto [it, inserted] = seen.try_emplace({device_id, signature}, now + kReplayWindow);
    return inserted;
}

// "1 h 2 min 5 s" for 3725 seconds.
std::string spelled_duration(unsigned __int128 seconds) {
    // std::to_string does not take 128-bit numbers, so the digits are made here, last one first.
    // The loop body runs before its test, which gives "0" for zero.
    auto number = [](unsigned __int128 n) {
        std::string digits;
        do digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(n % 10)));
        while ((n /= 10) != 0);
        return digits;
    };
    std::string out;
    const unsigned __int128 days = seconds / 86400, hours = seconds / 3600 % 24, minutes = seconds / 60 % 60;
    // Once a larger unit is shown, the smaller ones follow even at zero: 90000 seconds gives "1 d
    // 1 h 0 min 0 s", while 60 gives "1 min 0 s".
    if (days) out += number(days) + " d ";
    if (days || hours) out += number(hours) + " h ";
    if (days || hours || minutes) out += number(minutes) + " min ";
    return out + number(seconds % 60) + " s";
}

// A request the device did sign, refused for its time stamp alone, says so in words, so that
// the user can set the device's clock right; every other refusal says nothing.
Reply clock_refusal(__int128 ahead) {
    // Negating after the cast to unsigned gives the size of any negative value without signed
    // overflow: -300 becomes 300, spelled "5 min 0 s".
    const unsigned __int128 off = ahead < 0 ? -static_cast<unsigned __int128>(ahead) : static_cast<unsigned __int128>(ahead);
    return text_reply(401, "The device's clock is off: its time stamp is " + spelled_duration(off) +
                               (ahead < 0 ? " behind" : " ahead of") + " this computer's clock, and a signed request " +
                               "must be within " + std::to_string(kClockWindow) + " s of it. Set the device's clock " +
                               "right and try again.");
}

// A non-zero signing_clock takes the place of the system time; 0 means it is not set.
std::int64_t signing_now(const SyncServerState& state) {
    std::int64_t now = state.service->signing_clock.load();
    return now != 0 ? now : static_cast<std::int64_t>(unix_now_seconds());
}

}  // namespace

Reply empty_reply(int status) { return Reply{status, "", "", {}}; }

Reply text_reply(int status, std::string text) { return Reply{status, kTextPlain, std::move(text), {}}; }

Reply json_reply(const Json& value) {
    // dump throws on a string that is not valid UTF-8; the caller then gets a 500 reply with the
    // reason as text.
    try {
        return Reply{200, "application/json", value.dump(), {}};
    } catch (const std::exception& e) {
        return text_reply(500, e.what());
    }
}

std::uint64_t unix_now_seconds() {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    // A clock set before 1970 gives 0, as a negative count would turn into a huge unsigned number.
    return secs.count() < 0 ? 0 : static_cast<std::uint64_t>(secs.count());
}

// Takes one optional sign and then decimal digits to the very end: "+5" gives 5, while "", "-", "
// 5" and "5s" give nullopt.
std::optional<std::int64_t> parse_i64(std::string_view text) {
    std::size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    if (i == text.size()) return std::nullopt;
    // Accumulate towards the negative side, which holds one more value than the positive one.
    std::int64_t value = 0;
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    for (; i < text.size(); ++i) {
        char c = text[i];
        if (c < '0' || c > '9') return std::nullopt;
        int d = c - '0';
        // Tests before multiplying, so the next line cannot overflow. With value at
        // -922337203685477580, a digit 8 passes and lands exactly on the minimum; for a digit 9
        // the limit is -922337203685477579, so it is refused.
        if (value < (kMin + d) / 10) return std::nullopt;
        value = value * 10 - d;
    }
    if (!negative) {
        // The minimum has no positive counterpart: "9223372036854775808" is refused, though it
        // parses with a minus sign.
        if (value == kMin) return std::nullopt;
        value = -value;
    }
    return value;
}

std::optional<AuthHeaders> read_auth_headers(const HeaderLookup& header) {
    auto device = header("x-device-id");
    if (!device || !printable(*device)) return std::nullopt;
    auto stamp = header("x-timestamp");
    if (!stamp || stamp->empty() || !printable(*stamp)) return std::nullopt;
    auto timestamp = parse_i64(*stamp);
    if (!timestamp) return std::nullopt;
    auto signature = header("x-signature");
    if (!signature || !printable(*signature)) return std::nullopt;
    return AuthHeaders{*device, *timestamp, *signature};
}

std::string string_to_sign(std::string_view method, std::string_view path_and_query, std::int64_t timestamp,
                           std::string_view body_sha256_hex) {
    std::string out;
    // The 24 covers three line breaks, a time stamp of up to 20 characters and the "/" put in for
    // an empty path.
    out.reserve(method.size() + path_and_query.size() + body_sha256_hex.size() + 24);
    out.append(method).append("\n");
    out.append(path_and_query.empty() ? "/" : path_and_query).append("\n");
    // Written anew from the parsed number, so a header of "+17" or "017" is signed as "17". The
    // signer must build the same text byte for byte.
    out.append(std::to_string(timestamp)).append("\n");
    out.append(body_sha256_hex);
    return out;
}

Status verify_signature(db::Connection& conn, const std::string& device_id, std::int64_t timestamp,
                        std::string_view signature, std::string_view to_sign, std::int64_t now) {
    // Exact distance without wrap-around, for any 64-bit time stamp.
    __int128 distance = static_cast<__int128>(now) - static_cast<__int128>(timestamp);
    // Exactly 120 seconds off still passes, 121 does not. authenticate_digest compares this error
    // text, so the two must change together.
    if (distance > kClockWindow || distance < -kClockWindow) return fail("stale timestamp");
    std::optional<std::string> stored;
    {
        auto stmt = conn.prepare("SELECT token FROM sync_devices WHERE device_id = ?1");
        if (!stmt) return fail("unknown device");
        stmt->bind(1, device_id);
        auto row = stmt->step();
        if (!row || !*row || stmt->column_type(0) != SQLITE_TEXT) return fail("unknown device");
        stored = stmt->get_text(0);
    }
    auto decoded = base64_decode_strict(signature);
    if (!decoded) return fail("bad signature encoding");
    auto mac = hmac_sha256(unseal_token(*stored), to_sign);
    // An HMAC-SHA256 is 32 bytes long, so any other length is refused first. The comparison takes
    // constant time, so its duration does not tell how many bytes matched.
    if (decoded->size() != 32 || !equal_constant_time(*decoded, mac)) return fail("signature mismatch");
    return {};
}

void remember_proven(const SyncServerState& state, const std::string& device_id, std::uint32_t peer) {
    if (!state.service) return;
    // The newest peer replaces the earlier one: after proofs from peer 7 and then peer 9, only 9
    // makes check_head answer Home. If the lock fails, nothing is remembered.
    if (auto proven = state.service->proven_at.lock()) (**proven)[device_id] = peer;
}

// Unknown means the device is not stored or the query failed. Named means it is stored, but its
// time stamp, the form of its signature or an earlier use speaks against the request. Plausible
// passes those tests, and Home also comes from the peer last remembered for the device. No
// standing proves the signature, as the HMAC is not computed here.
std::expected<HeadStanding, int> check_head(const SyncServerState& state, const AuthHeaders& headers,
                                            std::uint32_t peer) {
    {
        auto conn = state.db->conn.lock();
        if (!conn) return std::unexpected(500);
        auto found = (*conn)->query_int("SELECT 1 FROM sync_devices WHERE device_id = ?1", headers.device_id);
        if (!found || !found->has_value()) return HeadStanding::Unknown;
    }
    const std::int64_t now = signing_now(state);
    __int128 distance = static_cast<__int128>(now) - static_cast<__int128>(headers.timestamp);
    if (distance > kClockWindow || distance < -kClockWindow) return HeadStanding::Named;
    auto decoded = base64_decode_strict(headers.signature);
    if (!decoded || decoded->size() != 32) return HeadStanding::Named;
    // Looked at, not recorded: only the check of the whole request counts a use.
    {
        auto cache = state.service->replay.lock();
        if (!cache || (*cache)->seen.contains({headers.device_id, headers.signature})) return HeadStanding::Named;
    }
    // The replay lock has ended by now, so the two are not held together. A failed lock here only
    // costs the device its Home standing.
    auto proven = state.service->proven_at.lock();
    if (!proven) return HeadStanding::Plausible;
    const auto home = (*proven)->find(headers.device_id);
    return home != (*proven)->end() && home->second == peer ? HeadStanding::Home : HeadStanding::Plausible;
}

std::expected<std::string, Reply> authenticate(const SyncServerState& state, const AuthHeaders& headers,
                                               std::string_view method, std::string_view path_and_query,
                                               std::string_view body) {
    // Hashing runs before the lock, so a large body never holds the database.
    return authenticate_digest(state, headers, method, path_and_query, sha256_hex(body));
}

// The hash is taken as given, so the caller must have made it from the very body it goes on to
// use, in the hex form the device signs.
std::expected<std::string, Reply> authenticate_digest(const SyncServerState& state, const AuthHeaders& headers,
                                                      std::string_view method, std::string_view path_and_query,
                                                      std::string_view body_sha256_hex) {
    std::string to_sign = string_to_sign(method, path_and_query, headers.timestamp, body_sha256_hex);
    const std::int64_t now = signing_now(state);
    {
        auto conn = state.db->conn.lock();
        if (!conn) return std::unexpected(empty_reply(500));
        // The reason stays here: a refusal tells the caller, and the log, nothing more than 401,
        // except a device whose signature holds at its own time.
        auto checked = verify_signature(**conn, headers.device_id, headers.timestamp, headers.signature, to_sign, now);
        if (!checked) {
            // The second check passes the device's own time stamp as the current time, so the
            // distance is 0 and only the device and its signature are tested. A stamp of 1000 at
            // time 1300 gives -300, reported as "5 min 0 s behind".
            if (checked.error() == "stale timestamp" &&
                verify_signature(**conn, headers.device_id, headers.timestamp, headers.signature, to_sign,
                                 headers.timestamp))
                return std::unexpected(
                    clock_refusal(static_cast<__int128>(headers.timestamp) - static_cast<__int128>(now)));
            return std::unexpected(empty_reply(401));
        }
    }
    const bool read = method == "GET" || method == "HEAD";
    // Runs only after the signature has held, so refused requests leave no entry in the record.
    // Reads skip it and may repeat while their time stamp is still accepted.
    if (!read && !first_use(*state.service, headers.device_id, headers.signature, now))
        return std::unexpected(empty_reply(401));
    return headers.device_id;
}

}  // namespace quorlen::sync
