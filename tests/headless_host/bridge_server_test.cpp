// The bridge's server under clients that try to hold it: idle connections, open streams,
// pending calls, trickled heads, and more connections than it allows.
#include <gtest/gtest.h>

#include <future>
#include <vector>

#include "bridge_fixture.h"
#include "core/json.h"
#include "support/tcp_state.h"

using namespace quorlen;
using quorlen::testing::RawClient;
using quorlen::testing::read_by_server;
using quorlen::testing::server_holds;
using namespace std::chrono_literals;

namespace {

class BridgeServer : public quorlen::testing::InProcessBridge {};

TEST_F(BridgeServer, StaysResponsiveWhileClientsHoldConnectionsStreamsAndCalls) {
    // An async command that stays pending until the test lets it go.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    shell_.registry().async("test_block", [released](lib::Invocation&) -> Result<Json> {
        released.wait_for(60s);
        return Json("released");
    });
    start();

    std::vector<std::unique_ptr<RawClient>> idle, streams, pending;
    for (int i = 0; i < 64; ++i) {
        idle.push_back(std::make_unique<RawClient>(port_));
        ASSERT_TRUE(idle.back()->connected());
    }
    for (int i = 0; i < 8; ++i) {
        streams.push_back(std::make_unique<RawClient>(port_));
        streams.back()->send(request("GET", "/events"));
        ASSERT_TRUE(streams.back()->read_until(": connected\n\n")) << "stream " << i << " did not open";
    }
    for (int i = 0; i < 12; ++i) {
        pending.push_back(std::make_unique<RawClient>(port_));
        pending.back()->send(request("POST", "/invoke/test_block", "{}"));
    }

    // A stalled call fails only after many seconds; an answering one returns at once.
    RawClient caller(port_);
    caller.send(request("POST", "/invoke/get_platform"));
    auto answer = caller.read_response(20s);
    ASSERT_TRUE(answer) << "get_platform was not answered while the bridge was held";
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->body, "\"linux\"");

    shell_.events().emit("meeting:saved", Json{{"id", "m1"}});
    for (auto& s : streams)
        EXPECT_TRUE(s->read_until("event: meeting:saved\ndata: {\"id\":\"m1\"}\n\n")) << "every stream gets the event";

    release.set_value();
    for (auto& p : pending) {
        auto r = p->read_response(20s);
        ASSERT_TRUE(r) << "a pending call is answered once its command ends";
        EXPECT_EQ(r->body, "\"released\"");
    }
}

// A synchronous command whose work is long (a transcription, a wait for the program's run) runs
// in its lane: while it works, the I/O thread serves other commands and events, and the long
// command answers when its work ends.
TEST_F(BridgeServer, ALongSynchronousCommandHoldsUpNeitherOtherCommandsNorEvents) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    shell_.registry().sync("test_long", [released](lib::Invocation&) -> Result<Json> {
        released.wait_for(60s);
        return Json("done");
    }, {.lane = "test"});
    start();
    RawClient stream(port_);
    stream.send(request("GET", "/events"));
    ASSERT_TRUE(stream.read_until(": connected\n\n"));
    RawClient held(port_);
    held.send(request("POST", "/invoke/test_long", "{}"));

    RawClient caller(port_);
    caller.send(request("POST", "/invoke/get_platform"));
    auto answer = caller.read_response(20s);
    const bool answered_while_held = answer.has_value();
    shell_.events().emit("meeting:saved", Json{{"id", "m1"}});
    const bool event_while_held = stream.read_until("event: meeting:saved\n");
    release.set_value();  // before any check that could end the test, so no handler is left waiting
    ASSERT_TRUE(answered_while_held) << "another command waited behind the long one";
    EXPECT_EQ(answer->body, "\"linux\"");
    EXPECT_TRUE(event_while_held) << "events waited behind the long command";
    auto done = held.read_response(20s);
    ASSERT_TRUE(done) << "a long command answers when its work ends";
    EXPECT_EQ(done->status, 200);
    EXPECT_EQ(done->body, "\"done\"");
}

// A declared byte argument arrives over the bridge as the bytes that were sent; what is not a
// byte array is refused in the words the command gives for any ill-typed argument.
TEST_F(BridgeServer, ByteArgumentsArriveAsSentAndBadOnesAreRefusedAsBefore) {
    shell_.registry().sync(
        "test_bytes",
        [](lib::Invocation& inv) -> Result<Json> {
            const bool as_bytes = inv.args().contains("chunk") && inv.args().at("chunk").is_binary();
            auto bytes = inv.arg<std::vector<std::uint8_t>>("chunk");
            std::uint64_t sum = 0;
            for (auto b : bytes) sum += b;
            return Json{{"size", bytes.size()}, {"sum", sum}, {"asBytes", as_bytes}};
        },
        {.byte_args = {"chunk"}});
    start();
    std::string slice = "{\"chunk\":[";
    std::uint64_t slice_sum = 0;
    for (int i = 0; i < 32 * 1024; ++i) {
        if (i) slice += ',';
        slice += std::to_string((i * 31) & 255);
        slice_sum += (i * 31) & 255;
    }
    slice += "]}";
    struct Case {
        std::string body;
        int status;
        std::string answer;
    };
    const Case cases[] = {
        {R"({"chunk":[0,1,255]})", 200, R"({"size":3,"sum":256,"asBytes":true})"},
        {slice, 200, R"({"size":32768,"sum":)" + std::to_string(slice_sum) + R"(,"asBytes":true})"},
        {R"({"chunk":[1,256]})", 400,
         R"("invalid args `chunk` for command `test_bytes`: invalid value: integer `256`, expected u8")"},
        {R"({"chunk":[1,-2]})", 400,
         R"("invalid args `chunk` for command `test_bytes`: invalid value: integer `-2`, expected u8")"},
        {R"({"chunk":"AAE="})", 400,
         R"("invalid args `chunk` for command `test_bytes`: invalid type: string \"AAE=\", expected a sequence")"},
        {R"({"chunk":[1],"chunk":[2]})", 400, R"("invalid JSON arguments: duplicate field `chunk` at line 1 column 24")"},
        {R"({"chunk":[1,2)", 400, R"("invalid JSON arguments: EOF while parsing a list at line 1 column 13")"},
    };
    for (const auto& c : cases) {
        RawClient client(port_);
        client.send(request("POST", "/invoke/test_bytes", c.body));
        auto r = client.read_response();
        ASSERT_TRUE(r) << c.body.substr(0, 40);
        EXPECT_EQ(r->status, c.status) << c.body.substr(0, 40);
        EXPECT_EQ(r->body, c.answer) << c.body.substr(0, 40);
    }
}

TEST_F(BridgeServer, KeepsOneConnectionForManyRequestsAndAnswersPipelinedOnesInOrder) {
    shell_.registry().sync("test_echo", [](lib::Invocation& inv) -> Result<Json> { return inv.args(); });
    start();
    RawClient client(port_);
    for (int i = 0; i < 50; ++i) {
        ASSERT_TRUE(client.send(request("POST", "/invoke/get_platform"))) << "the connection closed after " << i;
        auto r = client.read_response();
        ASSERT_TRUE(r) << "request " << i;
        EXPECT_EQ(r->status, 200);
        EXPECT_FALSE(r->has("connection")) << "the connection is kept";
    }
    // Three requests in one write: each is answered, in order, on the same connection.
    client.send(request("POST", "/invoke/test_echo", R"({"n":1})") + request("POST", "/invoke/test_echo", R"({"n":2})") +
                request("POST", "/invoke/test_echo", R"({"n":3})"));
    for (int n = 1; n <= 3; ++n) {
        auto r = client.read_response();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->body, "{\"n\":" + std::to_string(n) + "}");
    }
    // A client that asks to close gets its answer, then the end of the connection.
    client.send(request("POST", "/invoke/get_platform", {}, true, "Connection: close\r\n"));
    auto last = client.read_response();
    ASSERT_TRUE(last);
    EXPECT_EQ(last->headers["connection"], "close");
    EXPECT_TRUE(client.closed_within(5s));
}

TEST_F(BridgeServer, DropsClientsThatSitIdleOrTrickleTheirHead) {
    headless_host::Options options;
    options.header_timeout = 500ms;
    options.idle_timeout = 500ms;
    start(options);

    // Idle: connected, says nothing.
    RawClient idle(port_);
    EXPECT_TRUE(idle.closed_within(10s)) << "an idle connection is closed";

    // Trickling: one byte of a never-ending head every 50 ms, which would keep an endless
    // per-read timeout happy.
    RawClient slow(port_);
    const std::string head = request("GET", "/").substr(0, 20) + "X-Padding: " + std::string(400, 'a');
    const auto began = std::chrono::steady_clock::now();
    bool dropped = false;
    for (char c : head) {
        if (!slow.send(std::string_view(&c, 1)) || slow.closed_within(50ms)) {
            dropped = true;
            break;
        }
    }
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_TRUE(dropped) << "a trickled head is cut off";
    EXPECT_LT(took, 10s) << "within a bound, long before the head would have been complete";
    EXPECT_TRUE(slow.received.empty() || slow.received.starts_with("HTTP/1.1 408")) << slow.received;
}

TEST_F(BridgeServer, CapsConnectionsPerClientAddress) {
    headless_host::Options options;
    options.max_connections_per_address = 4;
    start(options);

    // Idle connections make room for a new one: the longest idle is let go.
    std::vector<std::unique_ptr<RawClient>> idle;
    // The server accepts connections in the order they came, so all four are listed before the fifth.
    for (int i = 0; i < 4; ++i) idle.push_back(std::make_unique<RawClient>(port_));
    {
        RawClient fifth(port_);
        fifth.send(request("POST", "/invoke/get_platform"));
        auto r = fifth.read_response();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
        EXPECT_TRUE(idle.front()->closed_within(5s)) << "the oldest idle connection made room";
    }
    idle.clear();

    // Streams have a cap of their own, a quarter of a client's connections: a new stream ends
    // the oldest, so readers that never read leave room for commands.
    std::vector<std::unique_ptr<RawClient>> streams;
    for (int i = 0; i < 6; ++i) {
        streams.push_back(std::make_unique<RawClient>(port_));
        streams.back()->send(request("GET", "/events"));
        ASSERT_TRUE(streams.back()->read_until(": connected"));
    }
    EXPECT_TRUE(streams.front()->closed_within(5s)) << "the oldest stream made room";
    EXPECT_FALSE(streams.back()->closed_within(200ms)) << "the newest stream stays";
    auto command = [&] {
        RawClient caller(port_);
        caller.send(request("POST", "/invoke/get_platform"));
        auto answer = caller.read_response();
        return answer ? answer->status : 0;
    };
    EXPECT_EQ(command(), 200) << "beside streams";

    // Bodies still arriving likewise: past their cap a new one is refused, and says why.
    {
        const std::string unfinished = request("POST", "/invoke/get_platform", "123456789");
        RawClient slow(port_);
        slow.send(unfinished.substr(0, unfinished.size() - 8));
        ASSERT_TRUE(read_by_server(slow.fd())) << "the slow body is under way before the second comes";
        RawClient second(port_);
        second.send(unfinished.substr(0, unfinished.size() - 8));
        auto refused = second.read_response();
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->status, 503);
        EXPECT_EQ(refused->body, "too many request bodies in progress");
        EXPECT_EQ(command(), 200) << "beside a slow body";
    }
    streams.clear();
    ASSERT_TRUE(server_holds(port_, 0)) << "the server lets go of the clients that left";

    // Commands in progress are never let go: past the cap a new connection is refused, and says why.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    shell_.registry().async("test_hold", [released](lib::Invocation&) -> Result<Json> {
        released.wait_for(60s);
        return Json("done");
    });
    std::vector<std::unique_ptr<RawClient>> pending;
    for (int i = 0; i < 4; ++i) {
        pending.push_back(std::make_unique<RawClient>(port_));
        pending.back()->send(request("POST", "/invoke/test_hold", "{}"));
    }
    for (auto& p : pending) ASSERT_TRUE(read_by_server(p->fd())) << "the held commands are under way";
    RawClient refused_too(port_);
    refused_too.send(request("POST", "/invoke/get_platform"));
    auto r = refused_too.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 503);
    EXPECT_EQ(r->body, "too many connections");
    release.set_value();
    for (auto& p : pending) EXPECT_TRUE(p->read_response()) << "answered once the command ends";
    EXPECT_EQ(command(), 200) << "room again";
}

// A quit lets the calls whose answers are on their way finish writing them: an answer handed
// to the I/O thread just as the quit begins still reaches its caller, before the bridge closes.
TEST_F(BridgeServer, AnAnswerGivenAsTheQuitBeginsStillReachesItsCaller) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    shell_.registry().async("test_hold", [released](lib::Invocation&) -> Result<Json> {
        released.wait_for(60s);
        return Json("done");
    });
    start();
    RawClient held(port_);
    held.send(request("POST", "/invoke/test_hold", "{}"));
    ASSERT_TRUE(read_by_server(held.fd())) << "the held command is under way";
    RawClient idle(port_);
    ASSERT_TRUE(idle.connected());

    host_->request_exit();
    // The quit is under way (the bridge takes no new connection) before the answer comes.
    bool listening = true;
    for (int i = 0; i < 1000 && listening; ++i) {
        listening = RawClient(port_).connected();
        if (listening) std::this_thread::sleep_for(10ms);
    }
    release.set_value();
    ASSERT_FALSE(listening) << "the bridge still takes connections 10 s after the quit";
    auto answer = held.read_response(10s);
    loop_.join();
    ASSERT_TRUE(answer) << "the answer was lost to the quit";
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->body, "\"done\"");
    EXPECT_TRUE(idle.closed_within(1s)) << "a connection waiting for nothing is closed";
}

TEST_F(BridgeServer, RefusesRequestsOverItsLimitsWithAClearStatus) {
    headless_host::Options options;
    options.max_body_bytes = 1024;
    start(options);
    struct Case {
        const char* what;
        std::string request;
        int status;
    };
    const Case cases[] = {
        {"body over the limit", request("POST", "/invoke/get_platform", std::string(2048, ' ')), 413},
        {"chunked body",
         "POST /invoke/get_platform HTTP/1.1\r\nHost: " + host_header() + "\r\nAuthorization: Bearer " + token_ +
             "\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n",
         411},
        {"length and chunked together",
         request("POST", "/invoke/get_platform", "{}", true, "Transfer-Encoding: chunked\r\n"), 400},
        {"request line too long", request("GET", "/" + std::string(10000, 'a')), 414},
        {"head too large", request("GET", "/", {}, false, "X-Big: " + std::string(40000, 'b') + "\r\n"), 431},
        {"not HTTP/1", "GET / HTTP/2.0\r\nHost: " + host_header() + "\r\n\r\n", 505},
        {"two Host headers", "GET / HTTP/1.1\r\nHost: " + host_header() + "\r\nHost: " + host_header() + "\r\n\r\n", 400},
    };
    for (const auto& c : cases) {
        RawClient client(port_);
        client.send(c.request);
        auto r = client.read_response();
        ASSERT_TRUE(r) << c.what;
        EXPECT_EQ(r->status, c.status) << c.what;
        EXPECT_TRUE(client.closed_within(5s)) << c.what << ": the connection ends after the refusal";
    }
}

}  // namespace
