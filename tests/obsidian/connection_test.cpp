/*
 * Sends the configuration, probe, set-up and overwrite commands through the dispatcher and checks
 * both the result and the requests that the loopback peer recorded. A credential store that
 * refuses and a listener that stays silent supply the failures the peer does not produce. The last
 * test goes one layer lower and drives the HTTP client directly, to pin down which hosts may
 * present a self-signed certificate.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "command_harness.h"
#include "core/fs.h"
#include "local_rest_peer.h"
#include "net/http_client.h"
#include "obsidian/connection.h"
#include "platform/paths.h"
#include "support/ports.h"

using namespace quorlen;
using quorlen::testing::LocalRestPeer;
using quorlen::testing::ObsidianCommandTest;

namespace {

// Fails on reads as well as writes, with one fixed text, so a test can tell that the store's own
// error reached the caller unchanged.
class FailingStore final : public keyring_store::CredentialStore {
public:
    Result<std::optional<std::string>> get(std::string_view, std::string_view) override { return fail("store locked"); }
    Status set(std::string_view, std::string_view, std::string_view) override { return fail("store locked"); }
    Result<bool> remove(std::string_view, std::string_view) override { return fail("store locked"); }
};

// A TCP listener that accepts connections and never answers.
class SilentListener {
public:
    // There is no accept() call: the kernel completes the TCP handshake for connections waiting in
    // the backlog, so a client connects and then waits for bytes that do not come.
    SilentListener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(fd_, 4);
        // The zeroed address asked for port 0, which lets bind pick a free port; the chosen number
        // has to be read back.
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
    }
    ~SilentListener() { ::close(fd_); }
    std::uint16_t port() const { return port_; }

private:
    int fd_;
    std::uint16_t port_ = 0;
};

}  // namespace

TEST_F(ObsidianCommandTest, SetConfigKeepsTheKeyInOneEntryAcrossSavesAndRestart) {
    LocalRestPeer peer;
    auto r = dispatcher.invoke("obsidian_set_config",
                               Json{{"enabled", true}, {"apiKey", "k1"}, {"port", peer.port()}, {"folder", "Notes"}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->is_null());

    auto file = parse_json(*read_file(platform::user_data_dir() / "settings.json"));
    ASSERT_TRUE(file);
    // The saved file carries a blank key field; the key itself goes to the credential store,
    // checked two lines below.
    EXPECT_EQ((*file)["obsidianApiKey"], "");
    EXPECT_EQ((*file)["obsidianFolder"], "Notes");
    EXPECT_EQ(*store->get(keyring_store::kService, obsidian::kApiKeyAccount).value(), "k1");

    // Another settings save (any settings command) and a restart keep the key.
    ASSERT_TRUE(settings::save_settings(current_settings()));
    EXPECT_EQ(*store->get(keyring_store::kService, obsidian::kApiKeyAccount).value(), "k1");
    // This load plays the restart. It shows that the key is put back from the credential store,
    // since the file was seen above with a blank one.
    EXPECT_EQ(settings::load_settings().obsidianApiKey, "k1");

    auto setup = dispatcher.invoke("obsidian_check_setup");
    ASSERT_TRUE(setup) << setup.error();
    EXPECT_EQ(dump_json(*setup), R"({"configured":true,"connected":true})");
    // Only the set-up check contacted the peer; saving the configuration sent nothing.
    ASSERT_EQ(peer.requests().size(), 1u);
    EXPECT_EQ(peer.requests()[0].authorization, "Bearer k1");

    // An empty key removes the entry.
    ASSERT_TRUE(dispatcher.invoke("obsidian_set_config",
                                  Json{{"enabled", true}, {"apiKey", ""}, {"port", peer.port()}, {"folder", "Notes"}}));
    // The entry is gone, not stored as an empty string: the read succeeds and holds no value.
    EXPECT_FALSE(store->get(keyring_store::kService, obsidian::kApiKeyAccount).value().has_value());
    EXPECT_EQ(dump_json(*dispatcher.invoke("obsidian_check_setup")), R"({"configured":false,"connected":false})");
}

TEST_F(ObsidianCommandTest, SetConfigRefusesBadArgumentsAndFailedCredentialWrites) {
    auto before = current_settings();
    // 70000 is above 65535, the largest 16-bit port, so the arguments are refused before any
    // setting changes.
    auto r = dispatcher.invoke("obsidian_set_config",
                               Json{{"enabled", true}, {"apiKey", "k"}, {"port", 70000}, {"folder", "F"}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(),
              "invalid args `port` for command `obsidian_set_config`: invalid value: integer `70000`, expected u16");
    EXPECT_EQ(current_settings(), before);

    // Replaces the fixture's store for the rest of this test. The arguments are valid from here
    // on, so the credential write is what fails.
    keyring_store::install_credential_store(std::make_shared<FailingStore>());
    r = dispatcher.invoke("obsidian_set_config", Json{{"enabled", true}, {"apiKey", "k"}, {"port", 1}, {"folder", "F"}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "store locked");
    EXPECT_EQ(current_settings(), before);
    // A refused credential write must leave nothing half saved: the settings in memory are as
    // before and no file was created.
    EXPECT_FALSE(std::filesystem::exists(platform::user_data_dir() / "settings.json"));
}

TEST_F(ObsidianCommandTest, ProbeAnswersByStatus) {
    LocalRestPeer peer;
    // 200 and 204 count as reachable, 401 and 500 do not. Even then the command succeeds and
    // returns false, so a refused key is an answer and not an error.
    struct Case {
        int status;
        bool reachable;
    } cases[] = {{200, true}, {204, true}, {401, false}, {500, false}};
    for (const auto& c : cases) {
        peer.root_status = c.status;
        auto r = dispatcher.invoke("obsidian_test_connection", Json{{"apiKey", "key"}, {"port", peer.port()}});
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(*r, c.reachable) << c.status;
    }
    // An empty key is still sent, as "Bearer " alone (an HTTP reader drops the trailing space).
    ASSERT_TRUE(dispatcher.invoke("obsidian_test_connection", Json{{"apiKey", ""}, {"port", peer.port()}}));
    EXPECT_EQ(peer.requests().back().authorization, "Bearer");
    EXPECT_EQ(peer.requests().back().target, "/");

    // Nothing listening: false, not an error.
    const quorlen::testing::ClosedPort closed;
    const auto closed_port = closed.port();
    EXPECT_EQ(*dispatcher.invoke("obsidian_test_connection", Json{{"apiKey", "k"}, {"port", closed_port}}), false);
}

TEST_F(ObsidianCommandTest, CheckSetupSendsNothingWhenNotConfigured) {
    LocalRestPeer peer;
    // Each tuple breaks one condition: switched off, empty key, port 0. The first two name the
    // live peer, so a stray request would be recorded. The explicit 16-bit zero gives all three
    // tuples the same type, which the braced list needs.
    for (auto [enabled, key, port] : {std::tuple{false, "k", peer.port()}, std::tuple{true, "", peer.port()},
                                      std::tuple{true, "k", std::uint16_t{0}}}) {
        configure(port, key, enabled);
        EXPECT_EQ(dump_json(*dispatcher.invoke("obsidian_check_setup")), R"({"configured":false,"connected":false})");
    }
    EXPECT_TRUE(peer.requests().empty());
}

TEST_F(ObsidianCommandTest, SilentListenerCountsAsUnreachable) {
    SilentListener silent;
    // The connection opens but no TLS reply follows, so the command has to give up by its own time
    // limit, and the outcome is the same false as for a closed port.
    auto r = dispatcher.invoke("obsidian_test_connection", Json{{"apiKey", "k"}, {"port", silent.port()}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, false);
}

TEST_F(ObsidianCommandTest, OverwriteWritesOpensAndReportsRefusals) {
    LocalRestPeer peer;
    // The integration is switched off here and the note is still written: overwriting does not
    // depend on `enabled`.
    configure(peer.port(), "k", false);
    auto r = dispatcher.invoke("obsidian_overwrite_note",
                               Json{{"notePath", "Quorlen/2024-05-01 T.md"}, {"content", "# T\n"}});
    ASSERT_TRUE(r) << r.error();
    auto reqs = peer.requests();
    // Just the write and the opening of the note. Unlike an export, an overwrite neither probes
    // the server nor looks for an existing note first.
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].method, "PUT");
    EXPECT_EQ(reqs[0].target, "/vault/Quorlen/2024-05-01%20T.md");
    EXPECT_EQ(reqs[0].content_type, "text/markdown");
    EXPECT_EQ(reqs[0].body, "# T\n");
    EXPECT_EQ(reqs[1].method, "POST");
    EXPECT_EQ(reqs[1].target, "/open/Quorlen/2024-05-01%20T.md");
    // The peer files the note under the decoded path, so %20 in the target is a plain space again
    // here.
    EXPECT_EQ(peer.vault()["Quorlen/2024-05-01 T.md"], "# T\n");

    // Any status but 204 makes the peer refuse the write and answer with `put_body`; both must
    // show up in the error text.
    peer.put_status = 500;
    peer.put_body = "x";
    r = dispatcher.invoke("obsidian_overwrite_note", Json{{"notePath", "a.md"}, {"content", "c"}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Obsidian returned 500: x");

    // Paths that climb out of the vault are never sent.
    size_t sent = peer.requests().size();
    // Once normalised, /vault/../open/a.md would become /open/a.md and reach another endpoint, so
    // the path is refused before sending.
    r = dispatcher.invoke("obsidian_overwrite_note", Json{{"notePath", "../open/a.md"}, {"content", "c"}});
    ASSERT_FALSE(r);
    EXPECT_EQ(peer.requests().size(), sent);
}

// The plug-in's self-signed certificate is accepted on this machine's own addresses only; any
// other host, even one a loopback-like address reaches, is verified as usual.
TEST(ObsidianTransport, SelfSignedCertificateIsAcceptedOnlyOnLoopback) {
    LocalRestPeer peer;
    LocalRestPeer elsewhere("127.0.0.2");
    const std::string port = std::to_string(peer.port());
    // The first two cases reach the same peer by address and by name. The third shows that the
    // option must be switched on, the fourth that switching it on does not extend to 127.0.0.2.
    struct Case {
        bool accept;
        std::string url;
        bool answered;
    } cases[] = {
        {true, "https://127.0.0.1:" + port + "/", true},
        {true, "https://localhost:" + port + "/", true},
        {false, "https://127.0.0.1:" + port + "/", false},
        {true, "https://127.0.0.2:" + std::to_string(elsewhere.port()) + "/", false},
    };
    for (const auto& c : cases) {
        net::ClientOptions options;
        options.total_timeout = std::chrono::seconds(20);
        options.accept_loopback_self_signed = c.accept;
        auto client = net::HttpClient::create(options).value();
        auto response = client->send(net::Request{"GET", c.url, {}, {}});
        if (c.answered) {
            ASSERT_TRUE(response.has_value()) << c.url << ": " << response.error().text();
            EXPECT_EQ(response->status(), 200) << c.url;
        } else {
            ASSERT_FALSE(response.has_value()) << c.url << " was answered without a verified certificate";
            // The text is checked so that a refused connection or a timeout cannot pass for a
            // rejected certificate.
            EXPECT_NE(response.error().text().find("tls handshake failed"), std::string::npos) << response.error().text();
        }
    }
    // The two requests belong to the two accepted cases. The others ended in the handshake, before
    // any HTTP data was sent.
    EXPECT_EQ(peer.requests().size(), 2u);
    EXPECT_TRUE(elsewhere.requests().empty());
}
