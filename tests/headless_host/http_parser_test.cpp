// The request-head reader on its own: what it accepts, what it refuses and with which status.
#include <gtest/gtest.h>

#include "headless_host/http_parser.h"

using namespace quorlen::headless_host::http;

namespace {

// Reads a head given whole, with the scan position starting at zero. The byte-at-a-time test calls
// parse_head itself because it has to keep that position between calls.
HeadResult parse(std::string_view text, Request& out, const Limits& limits = {}) {
    std::size_t scanned = 0;
    return parse_head(text, scanned, limits, out);
}

TEST(HttpParser, ReadsTheHeadersTheBridgeActsOn) {
    Request r;
    const std::string head =
        "POST /invoke/get_platform?x=1 HTTP/1.1\r\nhost: 127.0.0.1:5\r\nAUTHORIZATION:  Bearer t  \r\n"
        "Content-Length: 2\r\nConnection: keep-alive, Close\r\nExpect: 100-continue\r\nX-Other: ignored\r\n\r\n{}";
    auto result = parse(head, r);
    ASSERT_EQ(result.status, HeadStatus::Complete);
    EXPECT_EQ(result.head_size, head.size() - 2) << "the body is not part of the head";
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/invoke/get_platform?x=1");
    EXPECT_EQ(r.path(), "/invoke/get_platform");
    EXPECT_EQ(r.host, "127.0.0.1:5");
    EXPECT_EQ(r.authorization, "Bearer t");
    EXPECT_EQ(r.content_length, 2u);
    EXPECT_FALSE(r.keep_alive) << "close wins over keep-alive";
    EXPECT_TRUE(r.expect_continue);
    EXPECT_EQ(r.header("x-other"), "ignored") << "any other header, by its name in any case";
    EXPECT_EQ(r.header("Authorization"), "Bearer t");
    EXPECT_EQ(r.header("X-Missing"), std::nullopt);
    EXPECT_EQ(r.header("X-Oth"), std::nullopt) << "a name matches whole, not by its start";

    struct Case {
        const char* head;
        bool keep_alive;
    };
    // HTTP/1.1 stays open unless told to close, and HTTP/1.0 closes unless told to stay. The parse
    // above left keep_alive false in this same Request, so the first case also shows that a new
    // parse sets it afresh.
    for (const Case& c : {Case{"GET / HTTP/1.1\r\n\r\n", true}, Case{"GET / HTTP/1.0\r\n\r\n", false},
                          Case{"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", true},
                          Case{"GET / HTTP/1.1\r\nConnection: close\r\n\r\n", false}}) {
        ASSERT_EQ(parse(c.head, r).status, HeadStatus::Complete) << c.head;
        EXPECT_EQ(r.keep_alive, c.keep_alive) << c.head;
    }
}

TEST(HttpParser, RefusesMalformedOrOversizedHeads) {
    Limits small;
    small.max_request_line = 64;
    small.max_head = 256;
    small.max_headers = 3;
    struct Case {
        std::string head;
        HeadStatus status;
        int error_status;
    };
    // An unfinished head is refused once it is too long: the second case has 105 bytes of request
    // line against 64 and no line end, the fourth 319 bytes of head against 256. A repeated
    // Authorization is refused even with the same value, while a repeated Content-Length passes
    // when the values agree. Content-Length beside Transfer-Encoding is refused, since the two
    // could disagree on where the body ends.
    const Case cases[] = {
        {"GET / HTTP/1.1\r\n", HeadStatus::Incomplete, 0},
        {"GET /" + std::string(100, 'a'), HeadStatus::Invalid, 414},
        {"GET /" + std::string(100, 'a') + " HTTP/1.1\r\n\r\n", HeadStatus::Invalid, 414},
        {"GET / HTTP/1.1\r\nX: " + std::string(300, 'a'), HeadStatus::Invalid, 431},
        {"GET / HTTP/1.1\r\nA: 1\r\nB: 2\r\nC: 3\r\nD: 4\r\n\r\n", HeadStatus::Invalid, 431},
        {"GET / HTTP/2.0\r\n\r\n", HeadStatus::Invalid, 505},
        {"GET / HTTX/1.1\r\n\r\n", HeadStatus::Invalid, 400},
        {"GET  / HTTP/1.1\r\n\r\n", HeadStatus::Invalid, 400},
        {"GET http://a/ HTTP/1.1\r\n\r\n", HeadStatus::Invalid, 400},
        {"G(T / HTTP/1.1\r\n\r\n", HeadStatus::Invalid, 400},
        {"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", HeadStatus::Invalid, 400},
        {"GET / HTTP/1.1\r\nAuthorization: a\r\nAuthorization: a\r\n\r\n", HeadStatus::Invalid, 400},
        {"GET / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", HeadStatus::Invalid, 400},
        {"GET / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", HeadStatus::Invalid, 400},
        {"GET / HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n", HeadStatus::Invalid, 400},
        {"GET / HTTP/1.1\r\nContent-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n", HeadStatus::Invalid, 400},
        {"GET / HTTP/1.1\r\nX: a\r\n folded\r\n\r\n", HeadStatus::Invalid, 400},
        {"GET / HTTP/1.1\r\nX : a\r\n\r\n", HeadStatus::Invalid, 400},
        {"GET / HTTP/1.1\r\nno colon\r\n\r\n", HeadStatus::Invalid, 400},
        {"GET / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 1\r\n\r\n", HeadStatus::Complete, 0},
    };
    for (const auto& c : cases) {
        // A fresh Request for each case, so that nothing read in one can carry into the next.
        Request r;
        auto result = parse(c.head, r, small);
        EXPECT_EQ(result.status, c.status) << c.head;
        EXPECT_EQ(result.error_status, c.error_status) << c.head;
    }
}

TEST(HttpParser, AHeadSentAByteAtATimeIsFoundOnceAndOnlyOnce) {
    const std::string head = "GET /events HTTP/1.1\r\nHost: localhost:1\r\n\r\nGET / HTTP/1.1\r\n";
    // The four added bytes are the blank-line sequence itself, so head_end is the first length at
    // which the head is complete.
    const std::size_t head_end = head.find("\r\n\r\n") + 4;
    Request r;
    std::size_t scanned = 0;
    for (std::size_t n = 1; n <= head.size(); ++n) {
        auto result = parse_head(std::string_view(head).substr(0, n), scanned, Limits{}, r);
        if (n < head_end) {
            ASSERT_EQ(result.status, HeadStatus::Incomplete) << n;
            // All bytes so far count as scanned, so the next call need not start over. The closing
            // sequence arrives over four calls, and at the last one three of its bytes already lie
            // behind scanned; a search starting exactly there would miss the end.
            EXPECT_EQ(scanned, n);
        } else {
            ASSERT_EQ(result.status, HeadStatus::Complete) << n;
            EXPECT_EQ(result.head_size, head_end);
            EXPECT_EQ(r.host, "localhost:1");
            break;
        }
    }
}

TEST(HttpParser, PercentDecoding) {
    EXPECT_EQ(percent_decode("get%5Fplatform"), "get_platform");
    EXPECT_EQ(percent_decode("a%2fb%2F"), "a/b/");
    EXPECT_EQ(percent_decode("plain"), "plain");
    // A percent sign needs two hex digits after it, in upper or lower case. "%00" has them and is
    // refused all the same, so an escape cannot put a NUL byte into the decoded text.
    for (const char* bad : {"%", "%2", "%zz", "a%0", "%00"}) EXPECT_FALSE(percent_decode(bad)) << bad;
}

}  // namespace
