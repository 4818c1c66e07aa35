/*
 * Checks the two layers that turn raw network pieces into text and events: the UTF-8 decoder,
 * which has to hold back a character cut between pieces, and the server-sent event splitter, which
 * has to hold back an unfinished event. Both are tested by cutting the same input at each possible
 * position and expecting the same result. The splitter is fed through its buffer and then drained
 * with next until that returns false. The one-shot function sse_split_events runs over the same
 * table, so the two ways of splitting cannot drift apart.
 */
#include <gtest/gtest.h>

#include "net/sse.h"
#include "net/utf8.h"

using namespace quorlen::net;

TEST(Utf8Decoder, CharactersSplitBetweenPiecesComeOutWhole) {
    // a é b € c 😀, and the same among ASCII runs longer than the decoder's eight-byte steps.
    for (const std::string text : {"a\xC3\xA9" "b\xE2\x82\xAC" "c\xF0\x9F\x98\x80",
                                   "0123456789abc\xC3\xA9" "defghijklmnopqrs\xE2\x82\xAC" "tuvwxyz"}) {
        // Two cuts make three pieces, and equal cuts or cuts at the ends make some of them empty,
        // so empty feeds are covered too. In the first text, cut1 = 2 falls between the two bytes
        // of é: the decoder must keep C3 from the first feed and join it to A9 from a later one.
        for (std::size_t cut1 = 0; cut1 <= text.size(); ++cut1) {
            for (std::size_t cut2 = cut1; cut2 <= text.size(); ++cut2) {
                Utf8Decoder d;
                std::string out;
                d.feed(text.substr(0, cut1), out);
                d.feed(text.substr(cut1, cut2 - cut1), out);
                d.feed(text.substr(cut2), out);
                // The text ends on a whole character, so nothing is pending here and finish must
                // add nothing. A cut-off tail is the case where it would have something to write.
                d.finish(out);
                ASSERT_EQ(out, text) << cut1 << "/" << cut2;
            }
        }
    }
}

TEST(Utf8Decoder, InvalidBytesBecomeReplacementCharacters) {
    // U+FFFD, the replacement character, as its three UTF-8 bytes.
    const std::string fffd = "\xEF\xBF\xBD";
    struct Case {
        std::string in, out;
    } cases[] = {
        {"a\xFF" "b", "a" + fffd + "b"},
        {"\xC3" "a", fffd + "a"},            // lead byte without its continuation
        {"\xED\xA0\x80", fffd + fffd + fffd},  // surrogate half
        {"\xE2\x82", fffd},                  // cut at the very end of the input
        {"0123456789abcdef\xFF" "0123456789", "0123456789abcdef" + fffd + "0123456789"},
        {"012345678\x80" "9abcdefghijklmnop", "012345678" + fffd + "9abcdefghijklmnop"},
    };
    // The number of replacements matters as well as their place. E2 82 is a valid start of a
    // three-byte character, so the two bytes give one replacement; ED can't be followed by A0, so
    // ED A0 80 gives one for each byte. The long rows put the bad byte in and after a run of plain
    // ASCII.
    for (const auto& c : cases) EXPECT_EQ(utf8_lossy(c.in), c.out);
    // The euro sign takes bytes 2 to 4. A limit of 3 would cut into it, so the prefix falls back
    // to the 2 bytes of "ab"; a limit of 5 takes it whole.
    EXPECT_EQ(utf8_prefix("ab\xE2\x82\xAC", 3), "ab");
    EXPECT_EQ(utf8_prefix("ab\xE2\x82\xAC", 5), "ab\xE2\x82\xAC");
}

TEST(SseSplit, FramingTable) {
    // Holds the input, the expected pairs of data and event name, and the text that must stay in
    // the buffer. The rows fix some less obvious rules: only one space after the colon is dropped,
    // data lines are joined with a line feed, the last event name wins, and a block with only a
    // comment still yields an event with empty data.
    struct Case {
        std::string before;
        std::vector<std::pair<std::string, std::optional<std::string>>> events;
        std::string after;
    } cases[] = {
        {"data: a\n\n", {{"a", std::nullopt}}, ""},
        {"data: a\r\n\r\n", {{"a", std::nullopt}}, ""},
        {"data: a\r\n\n", {{"a", std::nullopt}}, ""},
        {"data: a\ndata: b\n\n", {{"a\nb", std::nullopt}}, ""},
        {"data:   a\n\n", {{"  a", std::nullopt}}, ""},
        {"data:a\n\n", {{"a", std::nullopt}}, ""},
        {"event: message_start\ndata: {}\n\n", {{"{}", "message_start"}}, ""},
        {": keep-alive\n\n", {{"", std::nullopt}}, ""},
        {"data: a\n\ndata: b", {{"a", std::nullopt}}, "data: b"},
        {"data: a", {}, "data: a"},
        {"id: 7\nretry: 10\nevent:  x  \nevent: y\ndata:\n\n", {{"", "y"}}, ""},
        {"data: 1\n\ndata: 2\r\n\r\ndata: 3\n\n", {{"1", std::nullopt}, {"2", std::nullopt}, {"3", std::nullopt}}, ""},
    };
    for (auto& c : cases) {
        // The in-place splitter gives the same events wherever the text is cut into pieces.
        for (std::size_t cut = 0; cut <= c.before.size(); ++cut) {
            // A new splitter for each cut, so that no text left over from the previous cut can
            // leak into this one.
            SseSplitter splitter;
            SseEventView view;
            std::vector<std::pair<std::string, std::optional<std::string>>> seen;
            for (auto piece : {c.before.substr(0, cut), c.before.substr(cut)}) {
                splitter.buffer() += piece;
                // Drains all complete events before the next piece is added. The view's text is
                // copied into owned strings at once, because the view is reused by the next call
                // and the buffer changes with the next append.
                while (splitter.next(view))
                    seen.emplace_back(std::string(view.data),
                                      view.event ? std::optional<std::string>(std::string(*view.event)) : std::nullopt);
            }
            EXPECT_EQ(seen, c.events) << c.before << " cut at " << cut;
            // Text without its closing blank line must wait in the buffer: "data: a\n\ndata: b"
            // gives one event and leaves "data: b".
            EXPECT_EQ(splitter.buffer(), c.after) << c.before << " cut at " << cut;
        }
        // sse_split_events takes complete events out of the string it is given, so it works on a
        // copy; c.before is still needed for the failure messages.
        std::string buffer = c.before;
        auto events = sse_split_events(buffer);
        // Has to stop the test on a mismatch, since the loop below indexes c.events by the
        // positions in events.
        ASSERT_EQ(events.size(), c.events.size()) << c.before;
        for (std::size_t i = 0; i < events.size(); ++i) {
            EXPECT_EQ(events[i].data, c.events[i].first) << c.before;
            EXPECT_EQ(events[i].event, c.events[i].second) << c.before;
        }
        EXPECT_EQ(buffer, c.after) << c.before;
    }
}
