// The wire protocol's signing and the server's refusals, spoken over a real loopback socket.
#include <fmt/format.h>

#include <chrono>

#include "sync/crypto.h"
#include "sync/handlers.h"
#include "sync_fixture.h"

namespace quorlen::testing {
namespace {

const std::string kVectorToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

TEST(SyncSigning, ReproducesTheTwoReferenceSignatures) {
    struct Case {
        const char* method;
        const char* target;
        std::string body;
        const char* expected;
    };
    for (const auto& c : std::vector<Case>{
             {"GET", "/changes?since=40&limit=200", "", "quDmE1ENkVErqssFPra4+JjvyKtDzahiWUNfAkNiXQw="},
             {"POST", "/changes", R"({"ops":[]})", "JVQzaydD6yd4bBbxKu4qy+rtRazvjKs5CM0QYnHva4g="},
         }) {
        auto to_sign = sync::string_to_sign(c.method, c.target, 1700000000, sync::sha256_hex(c.body));
        EXPECT_EQ(sync::base64_encode(sync::hmac_sha256(kVectorToken, to_sign)), c.expected) << c.method;
    }
    EXPECT_EQ(sync::string_to_sign("GET", "/changes?since=40&limit=200", 1700000000, sync::sha256_hex("")),
              "GET\n/changes?since=40&limit=200\n1700000000\n"
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(SyncSigning, Base64IsStrict) {
    struct Case {
        const char* text;
        bool ok;
    };
    for (const auto& c : std::vector<Case>{{"", true},
                                           {"Zg==", true},
                                           {"Zm8=", true},
                                           {"Zm9v", true},
                                           {"Zg", false},      // padding left out
                                           {"Zh==", false},    // unused bits set
                                           {"Zm9=", false},    // unused bits set
                                           {"Zm9v\n", false},  // line break
                                           {"Zm 9", false},
                                           {"Z===", false},
                                           {"Zg=a", false},
                                           {"Zm-v", false}}) {
        EXPECT_EQ(sync::base64_decode_strict(c.text).has_value(), c.ok) << c.text;
    }
}

TEST(SyncSigning, TimeStampsParseAsSigned64BitDecimals) {
    EXPECT_EQ(sync::parse_i64("+0001700000000"), 1700000000);
    EXPECT_EQ(sync::parse_i64("-9223372036854775808"), INT64_MIN);
    EXPECT_EQ(sync::parse_i64("9223372036854775807"), INT64_MAX);
    for (const char* bad : {"", "+", "-", "9223372036854775808", "12a", " 12", "1.5", "0x10"})
        EXPECT_FALSE(sync::parse_i64(bad)) << bad;
}

class SyncProtocolTest : public SyncTest {};

TEST_F(SyncProtocolTest, RefusesEveryMalformedOrForeignRequestWith401AndNoBody) {
    serve();
    auto phone = pair("phone-1");
    std::int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    Signed pull{"GET", "/changes?since=0"};
    using Headers = std::map<std::string, std::string>;
    auto good = [&](std::int64_t stamp) { return sign(phone, pull, stamp); };
    auto without = [&](const char* name) {
        auto h = good(now - 1);
        h.erase(name);
        return h;
    };
    auto with = [&](const char* name, std::string value, std::int64_t stamp) {
        auto h = good(stamp);
        h[name] = std::move(value);
        return h;
    };
    auto stripped = good(now - 2);
    stripped["x-signature"].pop_back();  // drop the "=" padding
    Device upper{phone.id, phone.token};
    for (auto& c : upper.token) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    struct Case {
        const char* what;
        Headers headers;
    };
    std::vector<Case> cases = {
        {"no device id", without("x-device-id")},
        {"no time stamp", without("x-timestamp")},
        {"no signature", without("x-signature")},
        {"non-ASCII device id", with("x-device-id", "ph\xc3\xb6ne", now - 3)},
        {"time stamp 121 s behind, for an unknown device", with("x-device-id", "phone-2", now - 121 - 5)},
        {"time stamp 121 s ahead, with another time's signature",
         with("x-timestamp", std::to_string(now + 121 + 5), now + 121 + 6)},
        {"time stamp not a number", with("x-timestamp", "soon", now)},
        {"signature for another time", with("x-timestamp", std::to_string(now - 4), now - 5)},
        {"signature without padding", stripped},
        {"signature with whitespace inside", with("x-signature", good(now - 6)["x-signature"].insert(4, "\t"), now - 6)},
        {"key in another letter case", sign(upper, pull, now - 7)},
        {"unknown device", with("x-device-id", "phone-2", now - 8)},
    };
    for (const auto& c : cases) {
        auto reply = send(pull, c.headers);
        EXPECT_EQ(reply.status, 401) << c.what;
        EXPECT_EQ(reply.body, "") << c.what;
    }

    // Within the window either way, and with a "+" and leading zeros: accepted.
    EXPECT_EQ(send(pull, good(now - 118)).status, 200) << "118 s behind";
    EXPECT_EQ(send(pull, good(now + 118)).status, 200) << "118 s ahead";
    auto padded = with("x-timestamp", "+000" + std::to_string(now - 9), now - 9);
    EXPECT_EQ(send(pull, padded).status, 200) << "leading plus and zeros";


    // A push signed over another body.
    Signed push{"POST", "/changes", R"({"ops":[]})"};
    auto push_headers = sign(phone, Signed{"POST", "/changes", R"({"ops": []})"}, now - 11);
    EXPECT_EQ(send(push, push_headers).status, 401) << "signature over a different body";
    // A signed GET that carries a body is checked against the empty body.
    Signed get_with_body{"GET", "/changes?since=0"};
    auto h = sign(phone, get_with_body, now - 12);
    h["Content-Length"] = "5";
    std::string raw = "GET /changes?since=0 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n";
    for (auto& [k, v] : h) raw += k + ": " + v + "\r\n";
    EXPECT_EQ(raw_http(port(), raw + "\r\nhello").status, 200);
}

TEST_F(SyncProtocolTest, RoutesAnswerWithTheProtocolsExactShapes) {
    serve();
    auto health = send(Signed{"GET", "/health"}, {});
    EXPECT_EQ(health.status, 200);
    EXPECT_EQ(health.headers["content-type"], "application/json");
    auto self = ok("sync_get_self");
    EXPECT_EQ(health.body, Json({{"proto", 1}, {"deviceId", self["deviceId"]}, {"name", self["name"]}}).dump());

    auto head = send(Signed{"HEAD", "/health"}, {});
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.body, "") << "HEAD sends no body";

    struct Case {
        const char* method;
        const char* target;
        int status;
        const char* allow;
        const char* body;
    };
    for (const auto& c : std::vector<Case>{
             {"GET", "/health/", 404, nullptr, ""},
             {"GET", "/Health", 404, nullptr, ""},
             {"GET", "/nothing", 404, nullptr, ""},
             {"GET", "/blob/audio/", 404, nullptr, ""},
             {"GET", "/blob/audio/a/b", 404, nullptr, ""},
             {"POST", "/health", 405, "GET,HEAD", ""},
             {"GET", "/pair", 405, "POST", ""},
             {"PUT", "/changes", 405, "GET,HEAD,POST", ""},
             {"GET", "/blob/audio/%FF", 400, nullptr, "Invalid URL: Invalid UTF-8 in `meeting_id`"},
             {"GET", "/changes", 401, nullptr, ""},
         }) {
        auto reply = send(Signed{c.method, c.target, ""}, {});
        EXPECT_EQ(reply.status, c.status) << c.method << " " << c.target;
        EXPECT_EQ(reply.body, c.body) << c.method << " " << c.target;
        if (c.allow) {
            EXPECT_EQ(reply.headers["allow"], c.allow) << c.method << " " << c.target;
        }
    }

    // A declared length one byte past the limit is refused before routing, even off the routes.
    for (const char* target : {"/changes", "/nowhere"}) {
        auto reply = raw_http(port(), std::string("POST ") + target +
                                          " HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 209715201\r\n\r\n");
        EXPECT_EQ(reply.status, 413) << target;
        EXPECT_EQ(reply.body, "length limit exceeded") << target;
        EXPECT_EQ(reply.headers["content-type"], "text/plain; charset=utf-8");
    }
}

// A device whose clock is off is told so, and by how much, in the words of every refusal that
// has any: plain text. The desktop's clock is held still so that the distances are exact.
TEST_F(SyncProtocolTest, ARequestSignedTooFarFromThisClockIsToldByHowMuchTheDevicesClockIsOff) {
    serve();
    auto phone = pair("phone-1");
    const std::int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    service->shared->signing_clock = now;
    struct Case {
        const char* method;
        std::int64_t stamp;
        const char* words;
    };
    const std::vector<Case> cases = {
        {"GET", now - 121, "its time stamp is 2 min 1 s behind this computer's clock"},
        {"GET", now + 3725, "its time stamp is 1 h 2 min 5 s ahead of this computer's clock"},
        {"POST", now - 2 * 86400 - 7, "its time stamp is 2 d 0 h 0 min 7 s behind this computer's clock"},
        {"GET", now * 1000, " ahead of this computer's clock"},
    };
    for (const auto& c : cases) {
        Signed req = std::string_view(c.method) == "GET" ? Signed{"GET", "/changes?since=0"}
                                                         : Signed{"POST", "/changes", R"({"ops":[]})"};
        auto reply = send(req, sign(phone, req, c.stamp));
        EXPECT_EQ(reply.status, 401) << c.words;
        EXPECT_EQ(reply.headers["content-type"], "text/plain; charset=utf-8") << c.words;
        EXPECT_TRUE(reply.body.starts_with("The device's clock is off: ")) << reply.body;
        EXPECT_NE(reply.body.find(c.words), std::string::npos) << reply.body;
        EXPECT_NE(reply.body.find("within 120 s"), std::string::npos) << reply.body;
    }
    Signed pull{"GET", "/changes?since=0"};
    EXPECT_EQ(send(pull, sign(phone, pull, now - 120)).status, 200) << "120 s behind is within the window";
    service->shared->signing_clock = 0;
}

TEST_F(SyncProtocolTest, BodyOfASignedPostIsNotReadForAnUnknownDevice) {
    serve();
    // Declares a large body but sends none: a server that tried to read it would wait for it.
    auto started = std::chrono::steady_clock::now();
    std::string raw =
        "POST /changes HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Type: application/json\r\n"
        "x-device-id: stranger\r\nx-timestamp: 1\r\nx-signature: AAAA\r\nContent-Length: 100000000\r\n\r\n";
    auto reply = raw_http(port(), raw);
    EXPECT_EQ(reply.status, 401);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
}

TEST_F(SyncProtocolTest, AnUploadSentInChunksIsReadLikeOneOfDeclaredLength) {
    serve();
    auto code = ok("sync_generate_pairing")["code"].get<std::string>();
    const std::string body = Json{{"deviceId", "phone-1"}, {"displayName", "Phone"}, {"code", code}}.dump();
    const std::string head = "POST /pair HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Type: application/json\r\n"
                             "Transfer-Encoding: chunked\r\n\r\n";
    auto hex = [](std::size_t n) { return fmt::format("{:x}", n); };
    const std::string first = body.substr(0, 10), rest = body.substr(10);
    struct Case {
        const char* what;
        std::string chunks;
        int status;
    };
    for (const Case& c : {
             Case{"two chunks, an extension and a trailer",
                  hex(first.size()) + ";note=1\r\n" + first + "\r\n" + hex(rest.size()) + "\r\n" + rest +
                      "\r\n0\r\nX-Trailer: t\r\n\r\n",
                  200},
             Case{"a size that is not hexadecimal", "zz\r\n" + body + "\r\n0\r\n\r\n", 400},
             Case{"data longer than its size", hex(first.size()) + "\r\n" + body + "\r\n0\r\n\r\n", 400},
             Case{"over the body limit", "FFFFFFFFFF\r\n", 413},
         }) {
        EXPECT_EQ(raw_http(port(), head + c.chunks).status, c.status) << c.what;
    }
    EXPECT_EQ(ok("sync_list_devices").size(), 1u) << "the chunked pairing paired the phone";
}

}  // namespace
}  // namespace quorlen::testing
