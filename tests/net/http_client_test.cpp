/*
 * Runs the HTTP client against a scripted loopback peer and checks requests, streamed answers,
 * time-outs, cancelling and error kinds. The usual path is create, send and then next_piece or
 * read_text on the response, while the peer records what it received so that both ends can be
 * compared. A transfer can fail in send or later while the body is read, so the tests look for the
 * error at the stage where their delays place it. Cancelling is tested through a flag given to one
 * request and through a rule shared by the whole client. Several tests depend on the ratio between
 * a scripted delay and a time-out, so those numbers have to be changed together.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "net/http_client.h"
#include "support/http_peer.h"
#include "support/ports.h"

using namespace quorlen::net;
using quorlen::testing::HttpPeer;
using quorlen::testing::ScriptedResponse;
using namespace std::chrono_literals;

namespace {

// With default options this gives a plain client. Each call makes a new one, so tests that check
// connection reuse or a shared rule must keep the returned pointer for all their requests.
std::shared_ptr<HttpClient> client(ClientOptions options = {}) {
    auto c = HttpClient::create(options);
    EXPECT_TRUE(c);
    return *c;
}

// Reads to the end of the body and treats a read error as a test failure. Pass pieces to see how
// the body was divided; the return value alone hides that.
std::string drain(Response& r, std::vector<std::string>* pieces = nullptr) {
    std::string all;
    while (true) {
        auto p = r.next_piece();
        EXPECT_TRUE(p) << p.error().text();
        if (!p || !*p) break;
        if (pieces) pieces->push_back(**p);
        all += **p;
    }
    return all;
}

}  // namespace

TEST(HttpClient, SendsMethodHeadersAndBodyAndReadsTheAnswer) {
    HttpPeer peer;
    auto answer = ScriptedResponse::json(201, R"({"ok":true})");
    answer.headers.push_back({"X-Reply", "yes"});
    peer.on("POST", "/v1/things", answer);
    // The tab inside the key is deliberate: a tab is allowed in a header value, unlike the line
    // breaks that ControlCharactersAreRefusedBeforeSending expects to be turned down.
    auto r = client()->send({"POST", peer.base_url() + "/v1/things?a=1", {{"X-Api-Key", "k\tk"}, {"Content-Type", "application/json"}}, R"({"b":2})"});
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->status(), 201);
    // The peer sent "X-Reply"; the lookup uses lower case to show that header names are matched
    // without regard to case.
    EXPECT_EQ(r->header("x-reply"), "yes");
    EXPECT_EQ(*r->read_text(), R"({"ok":true})");
    auto got = peer.last();
    EXPECT_EQ(got.method, "POST");
    EXPECT_EQ(got.path, "/v1/things");
    EXPECT_EQ(got.query, "a=1");
    EXPECT_EQ(got.header("x-api-key"), "k\tk");
    EXPECT_EQ(got.header("content-type"), "application/json");
    // The client must not add a User-Agent of its own when the caller gives none.
    EXPECT_FALSE(got.header("user-agent"));
    EXPECT_EQ(got.body, R"({"b":2})");
}

TEST(HttpClient, StreamsPiecesAsTheyArriveAndReusesTheConnection) {
    HttpPeer peer;
    auto stream = ScriptedResponse::sse({"one ", "two ", "three"});
    // The gap keeps the pieces apart on the wire. Without it they could arrive together and the
    // piece count below would prove nothing.
    stream.piece_delay = 20ms;
    peer.on("GET", "/s", stream);
    auto c = client();
    for (int round = 0; round < 2; ++round) {
        auto r = c->send({"GET", peer.base_url() + "/s", {}, ""});
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_EQ(r->header("content-type"), "text/event-stream");
        std::vector<std::string> pieces;
        EXPECT_EQ(drain(*r, &pieces), "one two three");
        // Two rather than three, as neighbouring pieces may still be merged on the way; a client
        // that held the body back would give just one.
        EXPECT_GE(pieces.size(), 2u);  // delivered as they came, not held for the end
    }
    auto reqs = peer.requests();
    ASSERT_EQ(reqs.size(), 2u);
    // The same client-side port on both requests means that they came over one connection. This
    // needs the single client kept across the rounds and each answer read to its end.
    EXPECT_EQ(reqs[0].remote_port, reqs[1].remote_port);
}

TEST(HttpClient, ALongBodyComesInBoundedPiecesThatAddUpToIt) {
    HttpPeer peer;
    std::string body;
    // Builds "0,1,2,..." until it passes 3 MiB. Counting numbers instead of one repeated letter
    // make a lost, repeated or swapped part change the text.
    for (int i = 0; body.size() < 3 * 1024 * 1024; ++i) body += std::to_string(i) + ",";
    peer.on("GET", "/big", ScriptedResponse::text(200, body));
    auto c = client();
    for (int round = 0; round < 2; ++round) {
        auto r = c->send({"GET", peer.base_url() + "/big", {}, ""});
        ASSERT_TRUE(r) << r.error().text();
        // A reader that falls behind finds at most one bounded piece waiting, not the whole body.
        std::this_thread::sleep_for(100ms);
        std::string got, piece;
        std::size_t largest = 0;
        while (true) {
            // This overload fills the caller's string and returns whether a piece came, so one
            // buffer serves the whole loop; false is the normal end of the body.
            auto more = r->next_piece(piece);
            ASSERT_TRUE(more) << more.error().text();
            if (!*more) break;
            largest = std::max(largest, piece.size());
            got += piece;
        }
        EXPECT_LE(largest, Response::kMaxPiece);
        EXPECT_EQ(got.size(), body.size());
        // EXPECT_TRUE on the comparison keeps a failure from printing two strings of 3 MiB.
        EXPECT_TRUE(got == body);
    }
    auto reqs = peer.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].remote_port, reqs[1].remote_port) << "a paused and resumed answer still ends cleanly";
}

TEST(HttpClient, TransportFailuresCarryTheirWords) {
    // A closed port: connection refused, found before any answer.
    const quorlen::testing::ClosedPort closed;
    const auto closed_port = closed.port();
    // The query carries a marker word so that the check below can show that the error text does
    // not repeat the URL's query, where keys are often placed.
    auto refused = client({1s, 500ms})->send({"GET", "http://127.0.0.1:" + std::to_string(closed_port) + "/x?key=SECRET", {}, ""});
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is_connect());
    EXPECT_FALSE(refused.error().is_timeout());
    EXPECT_NE(refused.error().text().find("connection refused"), std::string::npos) << refused.error().text();
    EXPECT_EQ(refused.error().text().find("SECRET"), std::string::npos);

    // A slow head: the whole-request time-out runs out after connecting.
    HttpPeer peer;
    auto slow = ScriptedResponse::json(200, "{}");
    slow.head_delay = 3s;
    peer.on("GET", "/slow", slow);
    // The peer holds its answer for 3 s against a limit of 300 ms. The connection itself succeeds
    // at once on loopback, so the error must count as a time-out and not as a connect failure.
    auto timed_out = client({300ms, 200ms})->send({"GET", peer.base_url() + "/slow?key=SECRET", {}, ""});
    ASSERT_FALSE(timed_out);
    EXPECT_TRUE(timed_out.error().is_timeout());
    EXPECT_FALSE(timed_out.error().is_connect());
    EXPECT_EQ(timed_out.error().text(), kTimedOutAfterSend) << "the server had the request: slow, not away";
    EXPECT_EQ(timed_out.error().text().find("SECRET"), std::string::npos);

    // A stream that outlives the time-out fails while its body is read.
    auto long_stream = ScriptedResponse::sse({"a", "b", "c"});
    // Three pieces 250 ms apart need at least 500 ms, more than the 400 ms allowed below. The head
    // still arrives in time, so send succeeds and the failure falls in the body.
    long_stream.piece_delay = 250ms;
    peer.on("GET", "/long", long_stream);
    auto r = client({400ms, 200ms})->send({"GET", peer.base_url() + "/long", {}, ""});
    ASSERT_TRUE(r) << r.error().text();
    std::string got;
    HttpResult<std::optional<std::string>> piece;
    while ((piece = r->next_piece()) && *piece) got += **piece;
    // The loop stops on an error as well as on a normal end; only this check tells the two apart.
    ASSERT_FALSE(piece);
    EXPECT_TRUE(piece.error().is_timeout());
    EXPECT_NE(piece.error().text().find("timed out"), std::string::npos);
}

namespace {

// A model server with one slot that streams a token every 100 ms for a long while.
ScriptedResponse slow_tokens() {
    // 200 pieces 100 ms apart last about 20 s, far more than the 3 s for which the tests wait for
    // the peer to go idle. An idle peer can therefore only come from the ended transfer, not from
    // a stream that ran out.
    std::vector<std::string> pieces(200, "data: {\"t\":1}\n\n");
    auto r = ScriptedResponse::sse(pieces);
    r.piece_delay = 100ms;
    return r;
}

}  // namespace

TEST(HttpClient, ACancelEndsTheTransferAndTheServerSeesItsClientGone) {
    HttpPeer peer;
    peer.set_slots(1);
    peer.on("POST", "/chat", slow_tokens());
    auto flag = std::make_shared<CancelFlag>();
    auto c = client({120s, 1s});
    auto r = c->send({"POST", peer.base_url() + "/chat", {}, "{}"}, flag);
    ASSERT_TRUE(r) << r.error().text();

    // A second request waits for the only slot with no byte sent; cancelling it ends its wait.
    auto queued_flag = std::make_shared<CancelFlag>();
    // Filled by the waiting thread and read only after its join, which is what makes the access
    // without a lock correct.
    std::optional<HttpResult<Response>> queued;
    std::thread waiting([&] { queued = c->send({"POST", peer.base_url() + "/chat", {}, "{}"}, queued_flag); });

    // The reader sits in next_piece while the cancel comes from elsewhere, as a view's stop does.
    std::mutex m;
    std::condition_variable cv;
    // Counts the pieces while the stream runs and turns negative once it has ended, so one number
    // tells both. It is guarded by m while the reader runs.
    int pieces = 0;
    HttpError ended;
    std::thread reader([&] {
        std::string piece;
        while (true) {
            auto more = r->next_piece(piece);
            if (!more) {
                std::lock_guard<std::mutex> lock(m);
                ended = more.error();
                // The extra -1 keeps the value below zero even if no piece came: 0 becomes -1 and
                // 5 becomes -6.
                pieces = -pieces - 1;
                cv.notify_all();
                return;
            }
            std::lock_guard<std::mutex> lock(m);
            ++pieces;
            cv.notify_all();
        }
    });
    {
        std::unique_lock<std::mutex> lock(m);
        // Two pieces show that the stream is running and holds the slot, so the cancel below hits
        // a live transfer and not one that is still starting.
        ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return pieces >= 2; }));
    }
    ASSERT_EQ(peer.request_count(), 2u) << "the second request reached the server";
    // The queued request is cancelled while the first one still holds the only slot. In the other
    // order the freed slot could go to the queued request, and its wait would no longer be what is
    // tested.
    queued_flag->cancel();
    waiting.join();
    ASSERT_TRUE(queued.has_value());
    ASSERT_FALSE(*queued);
    EXPECT_TRUE(queued->error().is_cancelled()) << queued->error().text();

    flag->cancel();
    reader.join();
    // A negative count confirms that the reader left through its error branch.
    EXPECT_LT(pieces, 0);
    EXPECT_TRUE(ended.is_cancelled()) << ended.text();
    EXPECT_TRUE(peer.wait_until_idle(3s)) << "the slot is free again soon after the cancel";
    EXPECT_GE(peer.clients_gone(), 1u);
}

TEST(HttpClient, TheClientsAbortRuleStopsEveryTransfer) {
    HttpPeer peer;
    peer.on("POST", "/chat", slow_tokens());
    // The rule captures this pointer by value, so the flag lives as long as any copy of the rule,
    // and it is atomic so that it can be read while another thread sets it.
    auto stopping = std::make_shared<std::atomic<bool>>(false);
    ClientOptions options{120s, 1s};
    options.abort_when = [stopping] { return stopping->load(); };
    auto c = client(options);
    auto r = c->send({"POST", peer.base_url() + "/chat", {}, "{}"});
    ASSERT_TRUE(r) << r.error().text();
    auto first = r->next_piece();
    ASSERT_TRUE(first && *first);
    stopping->store(true);
    HttpResult<std::optional<std::string>> piece;
    // Pieces that had already arrived may still be handed out after the stop, so they are skipped
    // until the error comes.
    while ((piece = r->next_piece()) && *piece) {
    }
    ASSERT_FALSE(piece);
    EXPECT_TRUE(piece.error().is_cancelled()) << piece.error().text();
    EXPECT_TRUE(peer.wait_until_idle(3s));
    // The rule still answers true, so a new request on the same client must fail as cancelled too,
    // not only the one that was running.
    auto refused = c->send({"POST", peer.base_url() + "/chat", {}, "{}"});
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is_cancelled());
}

TEST(HttpClient, AStreamCutBeforeItsEndIsAReadError) {
    HttpPeer peer;
    auto cut = ScriptedResponse::sse({"data: a\n\n"});
    cut.cut = true;
    peer.on("GET", "/cut", cut);
    auto r = client({5s, 1s})->send({"GET", peer.base_url() + "/cut", {}, ""});
    ASSERT_TRUE(r) << r.error().text();
    std::string got;
    HttpResult<std::optional<std::string>> piece;
    while ((piece = r->next_piece()) && *piece) got += **piece;
    // What arrived before the break is still delivered; the error comes on the read after it. A
    // reader must therefore not take the pieces it got as proof of a complete answer.
    EXPECT_EQ(got, "data: a\n\n");
    ASSERT_FALSE(piece);
    EXPECT_EQ(piece.error().kind, HttpError::Kind::Body);
}

TEST(HttpClient, ControlCharactersAreRefusedBeforeSending) {
    HttpPeer peer;
    auto c = client();
    // Sent as it stands, the CR LF in this value would end the header line and start a second
    // header.
    auto bad_header = c->send({"GET", peer.base_url() + "/", {{"Authorization", "Bearer abc\r\nX-Evil: 1"}}, ""});
    ASSERT_FALSE(bad_header);
    EXPECT_EQ(bad_header.error().kind, HttpError::Kind::Builder);
    // The message must not quote the refused value, since a header may hold a key.
    EXPECT_EQ(bad_header.error().text().find("abc"), std::string::npos);
    auto bad_url = c->send({"GET", peer.base_url() + "/\nx", {}, ""});
    ASSERT_FALSE(bad_url);
    EXPECT_EQ(bad_url.error().kind, HttpError::Kind::Builder);
    auto empty_url = c->send({"GET", "", {}, ""});
    ASSERT_FALSE(empty_url);
    // An empty URL has to fail, but not as a connect error, which would suggest that a server was
    // tried and not reached.
    EXPECT_FALSE(empty_url.error().is_connect());
    EXPECT_EQ(peer.request_count(), 0u);
}

TEST(HttpClient, StatusTexts) {
    EXPECT_EQ(status_text(401), "401 Unauthorized");
    EXPECT_EQ(status_text(503), "503 Service Unavailable");
    // 529 has no standard reason phrase, so the text says so instead of leaving the phrase out.
    EXPECT_EQ(status_text(529), "529 <unknown status code>");
}

TEST(HttpClient, BodyTextIsDecodedByItsCharset) {
    HttpPeer peer;
    // E9 is é in ISO-8859-1 and becomes C3 A9 in UTF-8. The second answer names no charset and is
    // read as UTF-8, where FF is never valid and turns into U+FFFD.
    peer.on("GET", "/l1", ScriptedResponse::text(200, "caf\xE9", "text/plain; charset=ISO-8859-1"));
    peer.on("GET", "/bad", ScriptedResponse::text(200, "a\xFF", "text/plain"));
    auto c = client();
    EXPECT_EQ(*c->send({"GET", peer.base_url() + "/l1", {}, ""})->read_text(), "caf\xC3\xA9");
    EXPECT_EQ(*c->send({"GET", peer.base_url() + "/bad", {}, ""})->read_text(), "a\xEF\xBF\xBD");
}
