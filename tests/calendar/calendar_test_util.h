#pragma once
// Shared pieces of the calendar tests: an in-memory credential store per test, the stand-in
// address of every provider pointed at one loopback peer, a browser double that follows the
// consent URL to the redirect, and the events the shell emits.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "calendar/accounts.h"
#include "calendar/calendar_state.h"
#include "calendar/provider_http.h"
#include "calendar/sign_in.h"
#include "core/log.h"
#include "keyring_store/credential_store.h"
#include "lib/app.h"
#include "net/http_client.h"
#include "settings/settings.h"
#include "support/command_db_test.h"
#include "support/http_peer.h"

namespace quorlen::calendar {
void register_commands(lib::CommandRegistry& registry);
}

namespace quorlen::testing {

// Every query parameter of a URL or form body, still encoded, in order.
inline std::vector<std::pair<std::string, std::string>> split_query(std::string_view query) {
    std::vector<std::pair<std::string, std::string>> out;
    while (!query.empty()) {
        auto amp = query.find('&');
        std::string_view piece = query.substr(0, amp);
        auto eq = piece.find('=');
        out.emplace_back(std::string(piece.substr(0, eq)), eq == std::string_view::npos ? "" : std::string(piece.substr(eq + 1)));
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return out;
}

inline std::string param(std::string_view query, const std::string& name) {
    for (auto& [k, v] : split_query(query))
        if (k == name) return v;
    return "<absent>";
}

// Plays the user's browser: it remembers each URL it is asked to open and, as the consent
// page would after the user's choice, sends the redirect to the listener.
class BrowserDouble : public lib::HostServices {
public:
    enum class Choice { Allow, Refuse, ForgedThenAllow, Nothing };
    Choice choice = Choice::Allow;
    std::string code = "4/0Ab-code";
    std::vector<std::string> opened;
    std::vector<int> redirect_statuses;
    std::vector<std::string> redirect_bodies;

    Status open_url(const std::string& url) override {
        opened.push_back(url);
        if (choice == Choice::Nothing) return {};
        std::string query = url.substr(url.find('?') + 1);
        std::string redirect = decode(param(query, "redirect_uri"));
        std::string state = param(query, "state");
        if (choice == Choice::ForgedThenAllow) {
            get(redirect + "?code=forged&state=not-" + state);
            get(redirect + "?code=forged");
        }
        if (choice == Choice::Refuse) get(redirect + "?error=access_denied&state=" + state);
        else get(redirect + "?code=" + calendar::percent_encode_component(code) + "&state=" + state);
        return {};
    }

    static std::string decode(const std::string& s) {
        std::string out;
        for (size_t i = 0; i < s.size(); ++i) {
            if (s[i] == '%' && i + 2 < s.size()) {
                out.push_back(static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16)));
                i += 2;
            } else {
                out.push_back(s[i]);
            }
        }
        return out;
    }

private:
    void get(const std::string& url) {
        auto answer = calendar::http_send("GET", url, {});
        redirect_statuses.push_back(answer ? answer->status : -1);
        redirect_bodies.push_back(answer ? answer->body : answer.error());
    }
};

// A test with its own home, database, in-memory credential store, Google client registration
// and every provider address on one loopback peer.
class CalendarTest : public CommandDbTest {
protected:
    CalendarTest() {
        keyring_store::install_credential_store(std::make_shared<keyring_store::MemoryCredentialStore>());
        calendar::install_google_client(calendar::GoogleClient{kClientId, kClientSecret});
        ::setenv(calendar::kApiBaseVariable, peer.base_url().c_str(), 1);
        calendar::register_commands(registry);
        states.emplace<settings::SettingsState>(settings::settings_default());
        states.emplace<calendar::CalendarState>();
        app.set_host(browser);
        listener_id_ = events.add_listener([this](const std::string& name, const Json& payload) {
            std::lock_guard<std::mutex> lock(emitted_mutex_);
            emitted_.emplace_back(name, payload);
        });
        log::clear_recent_lines();
        // Long enough for any redirect of a test, short enough that a listener left waiting
        // does not hold the runtime's shutdown for minutes.
        calendar::set_sign_in_limits({std::chrono::seconds(20), std::chrono::seconds(20)});
    }
    ~CalendarTest() override {
        events.remove_listener(listener_id_);
        ::unsetenv(calendar::kApiBaseVariable);
        calendar::install_google_client(std::nullopt);
        keyring_store::install_credential_store(nullptr);
        calendar::set_sign_in_limits({});
    }

    static std::optional<std::string> entry(const std::string& provider, const std::string& key) {
        auto got = keyring_store::credential_store().get(keyring_store::kService, calendar::token_account(provider, key));
        return got ? *got : std::nullopt;
    }
    static void store(const std::string& provider, const std::string& key, const std::string& value) {
        ASSERT_TRUE(keyring_store::credential_store().set(keyring_store::kService, calendar::token_account(provider, key), value));
    }

    std::vector<std::pair<std::string, Json>> emitted() {
        std::lock_guard<std::mutex> lock(emitted_mutex_);
        return emitted_;
    }
    std::vector<std::string> log_lines_with(std::string_view part) {
        std::vector<std::string> out;
        for (auto& line : log::recent_lines())
            if (line.find(part) != std::string::npos) out.push_back(line);
        return out;
    }
    settings::Settings current_settings() { return **states.get<settings::SettingsState>()->settings.lock(); }

    static constexpr const char* kClientId = "123456789012-abcdefghijklmnopqrstuvwxyz012345.apps.googleusercontent.com";
    static constexpr const char* kClientSecret = "GOCSPX-AbCdEfGhIjKlMnOpQrStUvWxYz12";

    HttpPeer peer;
    BrowserDouble browser;

private:
    int listener_id_ = 0;
    std::mutex emitted_mutex_;
    std::vector<std::pair<std::string, Json>> emitted_;
};

}  // namespace quorlen::testing
