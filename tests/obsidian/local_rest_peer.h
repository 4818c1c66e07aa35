/*
 * The constructor makes the certificate, registers the handlers, binds a free port and returns
 * once the server thread is running; the destructor stops the server and joins that thread.
 * Handlers run on server threads, so the request log and the vault share one mutex and their
 * accessors return copies. The public status and body fields are outside that mutex: set them
 * between requests, not during one.
 */
#pragma once
// A loopback HTTPS peer that speaks the part of the Obsidian Local REST API the export uses:
// GET / (reachability), GET and PUT /vault/{path}, POST /open/{path}. It serves a throw-away
// self-signed certificate made at start and records every request it receives.
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quorlen::testing {

class LocalRestPeer {
public:
    struct Request {
        std::string method;
        std::string target;  // as sent, still percent-encoded
        std::string authorization;
        std::string content_type;
        std::string body;
    };

    explicit LocalRestPeer(const char* address = "127.0.0.1") {
        EVP_PKEY* key = EVP_RSA_gen(2048);
        X509* cert = X509_new();
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
        X509_gmtime_adj(X509_getm_notBefore(cert), 0);
        X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
        X509_set_pubkey(cert, key);
        X509_NAME* name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1,
                                   -1, 0);
        // Issuer and subject are the same name, which makes the certificate self-signed. Signing
        // has to come last because it covers all the fields set above.
        X509_set_issuer_name(cert, name);
        X509_sign(cert, key, EVP_sha256());
        server_ = std::make_unique<httplib::SSLServer>(cert, key);
        // The server's TLS context holds its own references by now, so the local ones can be
        // released.
        X509_free(cert);
        EVP_PKEY_free(key);

        server_->Get("/", [this](const httplib::Request& req, httplib::Response& res) {
            record("GET", req);
            res.status = root_status;
        });
        server_->Get("/vault/(.*)", [this](const httplib::Request& req, httplib::Response& res) {
            // record() takes the mutex itself, so it must run before the lock below; std::mutex is
            // not recursive and the handler would block on itself.
            record("GET", req);
            std::lock_guard<std::mutex> lock(mutex_);
            // httplib matches against the decoded path, so the captured key has plain spaces.
            auto it = vault_.find(req.matches[1].str());
            if (it == vault_.end()) {
                res.status = 404;
                return;
            }
            res.set_content(it->second, "text/markdown");
        });
        server_->Put("/vault/(.*)", [this](const httplib::Request& req, httplib::Response& res) {
            record("PUT", req);
            std::lock_guard<std::mutex> lock(mutex_);
            // A refused write is still recorded but leaves the vault unchanged.
            if (put_status != 204) {
                res.status = put_status;
                res.set_content(put_body, "text/plain");
                return;
            }
            vault_[req.matches[1].str()] = req.body;
            res.status = 204;
        });
        server_->Post("/open/(.*)", [this](const httplib::Request& req, httplib::Response& res) {
            record("POST", req);
            res.status = 200;
        });
        port_ = server_->bind_to_any_port(address);
        // listen_after_bind() blocks until the server stops, hence the thread. The wait below lets
        // a test send at once and keeps the destructor from stopping a server that has not
        // started.
        thread_ = std::thread([this] { server_->listen_after_bind(); });
        while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    ~LocalRestPeer() {
        // Stopping first is what lets the listening call return; joining before that would hang.
        server_->stop();
        if (thread_.joinable()) thread_.join();
    }

    std::uint16_t port() const { return static_cast<std::uint16_t>(port_); }

    std::vector<Request> requests() {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }
    // Notes stored by PUT, keyed by the decoded vault path.
    std::map<std::string, std::string> vault() {
        std::lock_guard<std::mutex> lock(mutex_);
        return vault_;
    }
    // Seeds a note without a request in the log; `path` is the decoded form.
    void put_note(const std::string& path, const std::string& text) {
        std::lock_guard<std::mutex> lock(mutex_);
        vault_[path] = text;
    }

    int root_status = 200;
    int put_status = 204;
    std::string put_body;

private:
    void record(const char* method, const httplib::Request& req) {
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back({method, req.target, req.get_header_value("Authorization"),
                             req.get_header_value("Content-Type"), req.body});
    }

    std::unique_ptr<httplib::SSLServer> server_;
    std::thread thread_;
    int port_ = 0;
    std::mutex mutex_;
    std::vector<Request> requests_;
    std::map<std::string, std::string> vault_;
};

}  // namespace quorlen::testing
