// What a page on another site could send to the bridge, and what it must not get back.
#include <gtest/gtest.h>

#include "bridge_fixture.h"
#include "core/fs.h"
#include "core/json.h"
#include "platform/paths.h"

using namespace quorlen;
using quorlen::testing::RawClient;
using namespace std::chrono_literals;

namespace {

// Each call to send opens its own connection, so a refusal that ends the connection cannot affect
// the next case. Tests that need several requests on one connection, or a stream that has no end,
// use RawClient directly.
class BridgeSecurity : public quorlen::testing::InProcessBridge {
protected:
    // When no answer comes, the failure is recorded here and an empty RawResponse goes back. Its
    // status is 0, so callers can compare fields without checking an optional first.
    quorlen::testing::RawResponse send(const std::string& text) {
        RawClient client(port_);
        client.send(text);
        auto r = client.read_response();
        EXPECT_TRUE(r) << "no answer to " << text.substr(0, text.find('\r'));
        return r ? *r : quorlen::testing::RawResponse{};
    }
};

// Each request carries the valid token, so the Host header alone decides the outcome. A good token
// must not rescue a request addressed to another name or port.
TEST_F(BridgeSecurity, ServesOnlyRequestsAddressedToItsOwnLoopbackPort) {
    start();
    const std::string port = std::to_string(port_);
    // The neighbouring port has to stay within the valid range: 40000 gives 40001, while 65535
    // wraps to 1 because 65536 is no port.
    const std::string other_port = std::to_string(port_ == 65535 ? 1 : port_ + 1);
    struct Case {
        std::string host;  // empty: no Host header at all
        bool served;
    };
    const Case cases[] = {
        {"127.0.0.1:" + port, true},        {"localhost:" + port, true},
        {"LocalHost:" + port, true},        {"attacker.example:" + port, false},
        {"127.0.0.1:" + other_port, false}, {"127.0.0.1", false},
        {"localhost", false},               {"127.0.0.2:" + port, false},
        {"", false},
    };
    for (const auto& c : cases) {
        const std::string host_line = c.host.empty() ? "" : "Host: " + c.host + "\r\n";
        // Both kinds of target are tried, a command by POST and the page by GET, because the page
        // is served without a token and has only the Host check in front of it.
        for (std::string target : {"/invoke/get_platform", "/"}) {
            const std::string method = target == "/" ? "GET" : "POST";
            auto r = send(method + " " + target + " HTTP/1.1\r\n" + host_line + "Authorization: Bearer " + token_ +
                          "\r\nContent-Length: 0\r\n\r\n");
            if (c.served) EXPECT_EQ(r.status, 200) << c.host << " " << target;
            else EXPECT_TRUE(r.status == 403 || r.status == 421) << c.host << " " << target << ": " << r.status;
        }
    }
}

TEST_F(BridgeSecurity, NoAnswerGrantsAnotherOriginAccess) {
    // A command that always fails, so that the error path of a known command is covered beside
    // success and unknown names.
    shell_.registry().sync("test_fail", [](lib::Invocation&) -> Result<Json> { return fail("no"); });
    start();
    // The recording has to exist on disk for the rec1 request below to take the path that serves a
    // file; the request for "missing" takes the other one.
    const auto recordings = platform::user_data_dir() / "recordings";
    std::filesystem::create_directories(recordings);
    ASSERT_TRUE(write_file_atomic(recordings / "rec1.wav", "RIFF....WAVE"));

    const std::string origin = "Origin: http://attacker.example\r\n";
    // One request for each way an answer can arise: success, command error, unknown command,
    // missing token, file found and not found, the page, a preflight, and a foreign Host. A header
    // added on just one of these paths would still be caught.
    const std::string requests[] = {
        request("POST", "/invoke/get_platform", {}, true, origin),
        request("POST", "/invoke/test_fail", {}, true, origin),
        request("POST", "/invoke/no_such_command", {}, true, origin),
        request("POST", "/invoke/get_platform", {}, false, origin),
        request("GET", "/scheme/quorlen-audio/localhost/rec1", {}, true, origin),
        request("GET", "/scheme/quorlen-audio/localhost/missing", {}, true, origin),
        request("GET", "/", {}, false, origin),
        request("OPTIONS", "/invoke/get_platform", {}, false,
                origin + "Access-Control-Request-Method: POST\r\nAccess-Control-Request-Headers: authorization\r\n"),
        "GET / HTTP/1.1\r\nHost: attacker.example\r\n" + origin + "\r\n",
    };
    for (const auto& text : requests) {
        auto r = send(text);
        // Status 0 means no answer came. Without this check an empty header map would let the loop
        // below pass with nothing examined.
        EXPECT_NE(r.status, 0);
        // RawResponse keeps header names in lower case, so the lower-case prefix matches however
        // the server spelled them.
        for (const auto& [name, value] : r.headers)
            EXPECT_FALSE(name.starts_with("access-control-")) << text.substr(0, text.find('\r')) << ": " << name;
    }
    // The stream's head too.
    RawClient stream(port_);
    // An open stream has no Content-Length and does not end, so the raw bytes are read up to the
    // first stream text; by then the whole head is in `received`.
    stream.send(request("GET", "/events", {}, true, origin));
    ASSERT_TRUE(stream.read_until(": connected"));
    EXPECT_EQ(stream.received.find("Access-Control"), std::string::npos) << stream.received;
}

TEST_F(BridgeSecurity, ChecksTheTokenBeforeLookingAtTheBody) {
    start();
    // Without the token nothing about the body matters: not its syntax, not its size.
    EXPECT_EQ(send(request("POST", "/invoke/get_platform", "{not json", false)).status, 401);
    // The head declares 999999999999 bytes and none follow. An answer can come only if the server
    // decides from the head, without waiting for the body or refusing its size first.
    EXPECT_EQ(send("POST /invoke/get_platform HTTP/1.1\r\nHost: " + host_header() +
                   "\r\nContent-Length: 999999999999\r\n\r\n")
                  .status,
              401);
    // The wrong token is as long as the real one, so its length cannot be what gives it away.
    // `authorised` is false to keep the real Authorization header out of the request.
    auto wrong = send(request("POST", "/invoke/get_platform", "{}", false,
                              "Authorization: Bearer " + std::string(token_.size(), '0') + "\r\n"));
    EXPECT_EQ(wrong.status, 401);
    EXPECT_EQ(wrong.headers["www-authenticate"], "Bearer");
    // With it, a malformed body is the caller's error.
    auto malformed = send(request("POST", "/invoke/get_platform", "{not json"));
    EXPECT_EQ(malformed.status, 400);
    // Errors reach the caller as a JSON string, so the front end can parse the body of a refusal
    // just like a result.
    EXPECT_TRUE(parse_json(malformed.body)->is_string()) << malformed.body;

    // An unauthorised request with a small body does not cost the client its connection.
    RawClient client(port_);
    // The server has to consume these 7 body bytes even though it refuses the request. Left
    // unread, they would be taken as the start of the next request on this connection.
    client.send(request("POST", "/invoke/get_platform", "{\"a\":1}", false));
    ASSERT_EQ(client.read_response()->status, 401);
    client.send(request("POST", "/invoke/get_platform"));
    auto next = client.read_response();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->status, 200);
}

TEST_F(BridgeSecurity, RefusesArgumentsThatNameAKeyTwice) {
    // Echoing the arguments shows in the accepted cases that both values arrived, not merely that
    // the request passed.
    shell_.registry().sync("test_echo", [](lib::Invocation& inv) -> Result<Json> { return inv.args(); });
    start();
    struct Case {
        const char* body;
        int status;
        const char* answer_has;
    };
    // A repeat is refused at the top level, in a nested object and in an object inside an array.
    // Keys that differ in case, or that sit in different objects, are not repeats and come back
    // unchanged.
    const Case cases[] = {
        {R"({"input":{"name":"a","name":"b"}})", 400, "duplicate field `name`"},
        {R"({"url":"a","url":"b"})", 400, "duplicate field `url`"},
        {R"([{"k":1,"k":1}])", 400, "duplicate field `k`"},
        {R"({"input":{"name":"a","Name":"b"}})", 200, R"({"input":{"name":"a","Name":"b"}})"},
        {R"({"a":{"name":1},"b":{"name":2}})", 200, R"({"a":{"name":1},"b":{"name":2}})"},
    };
    for (const auto& c : cases) {
        auto r = send(request("POST", "/invoke/test_echo", c.body));
        EXPECT_EQ(r.status, c.status) << c.body;
        EXPECT_NE(r.body.find(c.answer_has), std::string::npos) << c.body << " -> " << r.body;
    }
}

// Ranges are ignored rather than refused: a plain 200 with the full body is expected even for a
// range that starts past the end.
TEST_F(BridgeSecurity, ARangeRequestGetsTheWholeFile) {
    start();
    const auto recordings = platform::user_data_dir() / "recordings";
    std::filesystem::create_directories(recordings);
    std::string content;
    // The letters repeat every 26 bytes, so index 25 is 'z', 26 is 'a' again and the last, 4999,
    // is 'h'. A body that was cut short or shifted would differ from this.
    for (int i = 0; i < 5000; ++i) content += static_cast<char>('a' + i % 26);
    ASSERT_TRUE(write_file_atomic(recordings / "rec1.wav", content));
    // A closed range, an open one, a suffix, a list of two, and one that begins at 99999 in a file
    // of 5000 bytes.
    for (const char* range : {"bytes=0-9", "bytes=100-", "bytes=-10", "bytes=0-1,5-6", "bytes=99999-"}) {
        auto r = send(request("GET", "/scheme/quorlen-audio/localhost/rec1", {}, true,
                              std::string("Range: ") + range + "\r\n"));
        EXPECT_EQ(r.status, 200) << range;
        // Comparing inside EXPECT_TRUE keeps a failure from printing both 5000-byte strings; the
        // message gives the size instead.
        EXPECT_TRUE(r.body == content) << range << ": the whole file, not " << r.body.size() << " bytes";
        EXPECT_FALSE(r.has("content-range")) << range;
        EXPECT_EQ(r.headers["content-type"], "audio/wav");
    }
}

}  // namespace
