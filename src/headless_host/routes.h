#pragma once
// The bridge's routes: commands, the event stream, the custom URI schemes and the front end,
// behind the checks that keep other web pages out (the Host header and the bearer token).
#include <memory>
#include <string>
#include <vector>

#include "headless_host/connection.h"
#include "headless_host/headless_host.h"

namespace quorlen::headless_host {

class BridgeRoutes final : public http::Routes {
public:
    BridgeRoutes(std::shared_ptr<http::Loop> loop, startup::Shell& shell, std::string token,
                 const AssetProvider& assets);

    // The port the bridge listens on: only requests addressed to it are served.
    void set_port(std::uint16_t port);

    Next on_head(const http::ConnectionPtr& connection, http::Request& request) override;
    void on_body(const http::ConnectionPtr& connection, http::Request& request) override;

    // On the I/O thread: one framed event to every open stream.
    void broadcast(const std::shared_ptr<const std::string>& chunk);
    // The stream chunk of one event, built once and shared by every reader.
    static std::shared_ptr<const std::string> event_chunk(const std::string& name, const Json& payload);

private:
    bool host_allowed(std::string_view host) const;
    bool authorised(const http::ConnectionPtr& connection, const http::Request& request);
    void open_stream(const http::ConnectionPtr& connection);
    void serve_scheme(const http::ConnectionPtr& connection, const http::Request& request);
    void serve_asset(const http::ConnectionPtr& connection, const http::Request& request);

    std::shared_ptr<http::Loop> loop_;
    startup::Shell& shell_;
    std::string token_;
    const AssetProvider& assets_;
    std::string numeric_host_;  // "127.0.0.1:{port}"
    std::string named_host_;    // "localhost:{port}"
    bool default_port_ = false;
    std::vector<http::ConnectionPtr> streams_;
};

}  // namespace quorlen::headless_host
