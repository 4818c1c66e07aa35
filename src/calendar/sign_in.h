#pragma once
// The calendar sign-in: the provider's consent page in the browser, the redirect received on
// the loopback listener, the code exchanged for tokens (PKCE and a fresh state for both
// providers), the tokens and the account's address stored, and a first event fetch.
#include <chrono>
#include <string>

#include "core/result.h"

namespace quorlen::lib {
class AppHandle;
class CommandRegistry;
}

namespace quorlen::calendar {

struct PkcePair {
    std::string verifier;   // 43 base64url characters from 32 random bytes
    std::string challenge;  // base64url SHA-256 of the verifier
};
PkcePair make_pkce_pair();
// 32 random bytes as base64url: ties the redirect to the sign-in that asked for it.
std::string make_state();

struct TokenPair {
    std::string access_token;
    std::string refresh_token;  // empty when the provider sent none
};
Result<TokenPair> exchange_google_code(const std::string& code, const std::string& redirect_uri,
                                       const std::string& code_verifier);

Result<std::string> calendar_oauth_connect(const lib::AppHandle& app, const std::string& provider);

// How long a sign-in waits for the browser, and how long its listener lives (tests shorten both).
struct SignInLimits {
    std::chrono::milliseconds wait{std::chrono::seconds(300)};
    std::chrono::milliseconds listener{std::chrono::seconds(300)};
};
void set_sign_in_limits(SignInLimits limits);

void register_sign_in_commands(lib::CommandRegistry& registry);

}  // namespace quorlen::calendar
