// Pairing: a short-lived six-digit code from the desktop, exchanged by a device for a token.
#include <cstdio>

#include "core/log.h"
#include "sync/crypto.h"
#include "sync/handlers.h"
#include "sync/pairing.h"
#include "sync/token_seal.h"

namespace quorlen::sync {

namespace {

struct PairRequest {
    std::string device_id;
    std::string display_name;
    std::string code;
};

// A PairReq from an object by member name or from a three-string array; the texts name the fault.
Result<PairRequest> read_pair_request(const Json& doc) {
    static constexpr const char* kFields[] = {"deviceId", "displayName", "code"};
    std::string values[3];
    if (doc.is_array()) {
        if (doc.size() != 3) return fail("invalid length " + std::to_string(doc.size()) + ", expected struct PairReq with 3 elements");
        for (int i = 0; i < 3; ++i) {
            if (!doc[i].is_string()) return fail("invalid type: " + json_type_name(doc[i]) + ", expected a string");
            values[i] = doc[i].get<std::string>();
        }
    } else if (doc.is_object()) {
        bool seen[3] = {false, false, false};
        for (auto it = doc.begin(); it != doc.end(); ++it) {
            for (int i = 0; i < 3; ++i) {
                if (it.key() != kFields[i]) continue;
                if (seen[i]) return fail(std::string("duplicate field `") + kFields[i] + "`");
                if (!it->is_string()) return fail("invalid type: " + json_type_name(*it) + ", expected a string");
                values[i] = it->get<std::string>();
                seen[i] = true;
            }
        }
        for (int i = 0; i < 3; ++i)
            if (!seen[i]) return fail(std::string("missing field `") + kFields[i] + "`");
    } else {
        return fail("invalid type: " + json_type_name(doc) + ", expected struct PairReq");
    }
    return PairRequest{values[0], values[1], values[2]};
}

// Consumes `code` when it is live and `peer` is not shut out. Wrong codes count per address
// (five shut the address out for five minutes) and, as a last stop, across all addresses.
bool consume_code(SyncShared& shared, const std::string& code, std::uint32_t peer) {
    auto table = shared.pairing_codes.lock();
    if (!table) return false;
    auto& codes = (*table)->codes;
    auto& strikes = (*table)->strikes;
    auto now = unix_now_seconds();
    std::erase_if(strikes, [now](const auto& entry) {
        const auto& s = entry.second;
        return s.locked_until < now && s.since + kPairingLockout < now;
    });
    if (auto it = strikes.find(peer); it != strikes.end() && now <= it->second.locked_until) return false;
    auto it = codes.find(code);
    if (it != codes.end() && now <= it->second) {
        codes.erase(it);
        strikes.erase(peer);
        return true;
    }
    auto& mine = strikes[peer];
    if (mine.wrong == 0) mine.since = now;
    if (++mine.wrong >= kMaxWrongCodesPerAddress) {
        mine.locked_until = now + kPairingLockout;
        mine.wrong = 0;
    }
    if (++(*table)->failed_attempts >= kMaxFailedPairings) {
        codes.clear();
        (*table)->failed_attempts = 0;
    }
    return false;
}

}  // namespace

std::string store_pairing_code(SyncShared& shared) {
    char code[8];
    std::snprintf(code, sizeof code, "%06u", static_cast<unsigned>(random_u32() % 1000000));
    auto now = unix_now_seconds();
    if (auto table = shared.pairing_codes.lock()) {
        auto& codes = (*table)->codes;
        // A new set of codes starts with a fresh allowance of wrong guesses.
        bool any_live = false;
        for (auto& [held, expiry] : codes) any_live = any_live || now <= expiry;
        if (!any_live) (*table)->failed_attempts = 0;
        codes[code] = now + kPairingCodeLifetime;
    }
    return code;
}

Reply handle_pair(const SyncServerState& state, std::string_view body, std::uint32_t peer) {
    auto parsed = parse_json(body, JsonReadOptions{.allow_bom = false, .allow_duplicate_keys = true});
    if (!parsed) return text_reply(400, "Failed to parse the request body as JSON: " + parsed.error());
    // Well-formed, but a member given twice does not make a PairReq.
    auto strict = parse_json(body, JsonReadOptions{.allow_bom = false, .allow_duplicate_keys = false});
    if (!strict) return text_reply(422, "Failed to deserialize the JSON body into the target type: " + strict.error());
    const Json& doc = *strict;
    auto request = read_pair_request(doc);
    if (!request) return text_reply(422, "Failed to deserialize the JSON body into the target type: " + request.error());
    // The code is checked before the database is locked: wrong guesses never hold it up.
    if (!consume_code(*state.service, request->code, peer)) return empty_reply(403);

    std::string token = to_hex(random_bytes(32));
    auto sealed = seal_token(token);
    if (!sealed) {
        // Never kept in clear: without the credential store no device can pair. Say so, since
        // the device only sees 403.
        log::warn(kLogTarget, "sync: pairing refused: the device token cannot be sealed: {}", sealed.error());
        return empty_reply(403);
    }
    auto conn = state.db->conn.lock();
    if (!conn) return empty_reply(500);
    auto stored = (*conn)->execute(
        "INSERT OR REPLACE INTO sync_devices (device_id, display_name, token, paired_at, last_seen_at) "
        "VALUES (?1, ?2, ?3, datetime('now'), datetime('now'))",
        request->device_id, request->display_name, *sealed);
    if (!stored) return empty_reply(403);
    remember_proven(state, request->device_id, peer);
    Json reply = Json::object();
    reply["token"] = token;
    reply["serverDeviceId"] = state.device_id;
    reply["serverName"] = state.display_name;
    return json_reply(reply);
}

Reply handle_health(const SyncServerState& state) {
    Json reply = Json::object();
    reply["proto"] = kProtocolVersion;
    reply["deviceId"] = state.device_id;
    reply["name"] = state.display_name;
    return json_reply(reply);
}

}  // namespace quorlen::sync
