// The client's redirect limit and its idle-read time-out, against a loopback peer.
#include <gtest/gtest.h>

#include "net/http_client.h"
#include "support/http_peer.h"

using namespace quorlen::net;
using quorlen::testing::HttpPeer;
using quorlen::testing::RecordedRequest;
using quorlen::testing::ScriptedResponse;
using namespace std::chrono_literals;

namespace {

// The body is empty, so the status and the Location header are all the client has to go on. The
// callers pass a bare path such as "/hop1", which the client has to resolve against the peer's own
// address.
ScriptedResponse redirect_to(const std::string& location) {
    auto r = ScriptedResponse::text(302, "");
    r.headers.emplace_back("Location", location);
    return r;
}

// Joins the pieces until next_piece gives an error or an empty optional. Both end the loop alike,
// so a body that breaks off comes back short and shows up only when the caller compares the text.
std::string body_of(Response& r) {
    std::string all;
    while (true) {
        auto p = r.next_piece();
        if (!p || !*p) break;
        all += **p;
    }
    return all;
}

}  // namespace

TEST(HttpClientLimits, RedirectsAreFollowedUpToTheLimit) {
    HttpPeer peer;
    // Builds the chain /hop0 to /hop1 to /hop2 to /hop3, that is three redirects before the 200.
    // The three limits below are chosen around that number: 10 is above it, 2 is just below it and
    // 0 switches following off.
    for (int i = 0; i < 3; ++i) peer.on("GET", "/hop" + std::to_string(i), redirect_to("/hop" + std::to_string(i + 1)));
    peer.on("GET", "/hop3", ScriptedResponse::text(200, "arrived"));

    ClientOptions follow;
    follow.max_redirects = 10;
    auto r = (*HttpClient::create(follow))->send({"GET", peer.base_url() + "/hop0", {}, ""});
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->status(), 200);
    EXPECT_EQ(body_of(*r), "arrived");

    ClientOptions none;
    none.max_redirects = 0;
    auto stay = (*HttpClient::create(none))->send({"GET", peer.base_url() + "/hop0", {}, ""});
    ASSERT_TRUE(stay);
    EXPECT_EQ(stay->status(), 302) << "0 follows none";

    ClientOptions two;
    two.max_redirects = 2;
    auto too_many = (*HttpClient::create(two))->send({"GET", peer.base_url() + "/hop0", {}, ""});
    // Passes on an error as well as on an answer with another status, so the test does not fix how
    // the client reports that the limit was reached.
    EXPECT_FALSE(too_many && too_many->status() == 200) << "three hops exceed a limit of two";
}

TEST(HttpClientLimits, AStalledBodyEndsAfterTheIdleReadTimeout) {
    HttpPeer peer;
    ScriptedResponse stalled;
    stalled.status = 200;
    stalled.content_type = "application/octet-stream";
    stalled.pieces = {"first", "never in time"};
    // Four seconds between pieces against an idle limit of one second: the wait for a piece runs
    // out long before the peer goes on.
    stalled.piece_delay = 4s;
    peer.on("GET", "/slow", stalled);
    ClientOptions options;
    options.idle_read_timeout = 1s;
    auto started = std::chrono::steady_clock::now();
    auto r = (*HttpClient::create(options))->send({"GET", peer.base_url() + "/slow", {}, ""});
    // Starts as a successful end of body, so that the variable holds a valid value even when send
    // itself fails and the loop below is skipped.
    HttpResult<std::optional<std::string>> piece = std::optional<std::string>{};
    if (r) {
        do piece = r->next_piece();
        while (piece && *piece);
    }
    // The time-out may surface from send or from a later next_piece, depending on how far the
    // answer got. Either place counts, as long as the error calls itself a time-out; a body that
    // simply ends does not.
    bool timed_out = !r ? r.error().is_timeout() : !piece && piece.error().is_timeout();
    EXPECT_TRUE(timed_out);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 7s) << "the stall ends the exchange before the peer goes on";
    peer.stop();
}
