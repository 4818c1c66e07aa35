// The reference for the idle-memory benchmark: a bare cpp-httplib server on 127.0.0.1 that
// answers one route, and nothing else.
#include <httplib.h>

int main() {
    httplib::Server server;
    server.Post("/invoke/get_platform", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("\"linux\"", "application/json");
    });
    server.listen("127.0.0.1", 0);
}
