/*
 * Exports meetings from database rows to the peer and checks the requests, the resulting note and
 * the error texts. The fixture shares its migrated database with the command states, so rows
 * inserted by a test are what the command reads. A successful export probes the server, looks for
 * an existing note, writes and then opens it; the failure tests stop that chain at different
 * points.
 */
#include <gtest/gtest.h>

#include "command_harness.h"
#include "core/fs.h"
#include "core/utf8.h"
#include "local_rest_peer.h"
#include "support/migrated_db.h"
#include "support/ports.h"

using namespace quorlen;
using quorlen::testing::LocalRestPeer;

namespace {

class ObsidianExportTest : public quorlen::testing::ObsidianCommandTest {
protected:
    // `db_` is built before this body runs, and its state has to be registered before the first
    // command looks it up.
    ObsidianExportTest() { states.manage(db_.shared_state()); }

    // A failed assertion here returns from this helper only; the calling test records the failure
    // and goes on. The database lock is released on return, before a command needs it.
    void exec(const std::string& sql) {
        auto conn = db_.lock();
        auto r = conn->exec(sql);
        ASSERT_TRUE(r) << r.error();
    }
    // The meeting of the example note.
    void store_weekly_sync() {
        // The rows give the same note as weekly_sync() in note_test.cpp. Annotation a1 holds an
        // absolute time, 1714573806000, which is 6000 ms after the meeting's 1714573800000 and
        // matches the 6000 used there; a2 holds 130000, already an offset.
        exec(R"(
            INSERT INTO legacy_meetings (id, title, created_at, duration, status, participants)
              VALUES ('m1', 'Weekly sync', 1714573800000, 3900, 'done', '[{"id":"p1","name":"Ana"},{"id":"p2","name":"Ben"}]');
            INSERT INTO legacy_speakers VALUES ('p1', 'm1', 'Ana', '#111'), ('p2', 'm1', 'Ben', '#222');
            INSERT INTO legacy_transcript_lines (id, meeting_id, speaker_id, text, timestamp, is_final)
              VALUES ('l1', 'm1', 'p1', 'Good morning.', 5000, 1), ('l2', 'm1', 'p1', 'Shall we start?', 20000, 1),
                     ('l3', 'm1', 'p2', 'Yes.', 41000, 1);
            INSERT INTO legacy_annotations VALUES ('a1', 'l1', 'm1', 'Follow up on this', 1714573806000),
                                                  ('a2', NULL, 'm1', 'Ask about the budget', 130000);
            INSERT INTO legacy_summaries VALUES ('m1', 'We agreed on the plan.', '["Budget approved"]',
              '[{"owner":"Ana","text":"Send the minutes"},{"text":"Book the room"}]', '[]', 1);
        )");
    }
    std::string golden() { return *read_file(quorlen::testing::fixtures_dir() / "obsidian" / "weekly_sync.md"); }

    quorlen::testing::MigratedDb db_;
};

}  // namespace

TEST_F(ObsidianExportTest, ExportWritesTheNoteAndOpensIt) {
    LocalRestPeer peer;
    // An export, too, works while the integration is switched off.
    configure(peer.port(), "secret", /*enabled=*/false);
    store_weekly_sync();

    auto r = dispatcher.invoke("obsidian_export_meeting", Json{{"meetingId", "m1"}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(dump_json(*r), R"({"notePath":"Quorlen/2024-05-01 Weekly sync.md","conflict":false,"content":null})");
    auto reqs = peer.requests();
    ASSERT_EQ(reqs.size(), 4u);
    const std::string url = "/Quorlen/2024-05-01%20Weekly%20sync.md";
    // The order matters: the probe comes first, then the lookup, which finds an empty vault and
    // gets 404, and only then the write. Opening comes last because the note must exist by then.
    EXPECT_EQ(reqs[0].method + " " + reqs[0].target, "GET /");
    EXPECT_EQ(reqs[1].method + " " + reqs[1].target, "GET /vault" + url);
    EXPECT_EQ(reqs[2].method + " " + reqs[2].target, "PUT /vault" + url);
    EXPECT_EQ(reqs[3].method + " " + reqs[3].target, "POST /open" + url);
    for (const auto& req : reqs) EXPECT_EQ(req.authorization, "Bearer secret");
    EXPECT_EQ(reqs[2].content_type, "text/markdown");
    EXPECT_EQ(reqs[2].body, golden());

    // The note now exists: the second export hands the text back and writes nothing.
    r = dispatcher.invoke("obsidian_export_meeting", Json{{"meetingId", "m1"}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["conflict"], true);
    EXPECT_EQ((*r)["content"], golden());
    // Four requests from the first export plus a probe and a lookup from the second; there was no
    // further PUT or POST.
    EXPECT_EQ(peer.requests().size(), 6u);

    // The conflict result is what an overwrite takes.
    ASSERT_TRUE(dispatcher.invoke("obsidian_overwrite_note", Json{{"notePath", (*r)["notePath"]}, {"content", "new"}}));
    EXPECT_EQ(peer.vault()["Quorlen/2024-05-01 Weekly sync.md"], "new");
}

TEST_F(ObsidianExportTest, ExportFailures) {
    LocalRestPeer peer;
    store_weekly_sync();
    // Each row has one thing wrong and is otherwise able to succeed, so the error names that one
    // cause.
    struct Case {
        const char* what;
        std::string meeting;
        std::string key;
        std::string folder;
        int root_status;
        std::string error;
    } cases[] = {
        {"no meeting", "nobody", "k", "Quorlen", 200, "Meeting not found: Query returned no rows"},
        {"no key", "m1", "", "Quorlen", 200, "No Obsidian API key configured. Set it up in Settings \u2192 Integrations."},
        {"key refused", "m1", "k", "Quorlen", 401, "Obsidian rejected the API key \u2014 check Settings \u2192 Integrations."},
        {"folder climbs out", "m1", "k", "../open", 200,
         "Invalid note path: \".\" and \"..\" are not allowed as path segments"},
    };
    for (const auto& c : cases) {
        configure(peer.port(), c.key, true, c.folder);
        peer.root_status = c.root_status;
        auto r = dispatcher.invoke("obsidian_export_meeting", Json{{"meetingId", c.meeting}});
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error(), c.error) << c.what;
    }
    // Only the refused key reached the peer, with its reachability request alone.
    ASSERT_EQ(peer.requests().size(), 1u);
    EXPECT_EQ(peer.requests()[0].target, "/");

    const quorlen::testing::ClosedPort closed;
    const auto closed_port = closed.port();
    configure(closed_port, "k");
    auto r = dispatcher.invoke("obsidian_export_meeting", Json{{"meetingId", "m1"}});
    ASSERT_FALSE(r);
    // Only the start is compared, because the bracketed part carries the transport's own error
    // text.
    EXPECT_TRUE(r.error().starts_with("Cannot connect to Obsidian \u2014 is it running with Local REST API enabled? ("))
        << r.error();

    configure(peer.port(), "k");
    peer.root_status = 200;
    // No earlier write succeeded, so the lookup still finds no note and the export gets as far as
    // the failing PUT.
    peer.put_status = 500;
    peer.put_body = "x";
    r = dispatcher.invoke("obsidian_export_meeting", Json{{"meetingId", "m1"}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Obsidian returned 500: x");
}

TEST_F(ObsidianExportTest, UnusableMeetingRowsAndMissingParts) {
    LocalRestPeer peer;
    configure(peer.port(), "k", true, "");
    // The row 'bad' has a fractional duration where a whole number is expected. The row 'bare'
    // lacks title and creation time, its summary text is a blob, and the byte FF in line x1 can
    // never occur in UTF-8.
    exec("INSERT INTO legacy_meetings (id, title, created_at, duration) VALUES ('bad', 't', 1, 2.5);"
         "INSERT INTO legacy_meetings (id, title, created_at) VALUES ('bare', NULL, NULL);"
         "INSERT INTO legacy_summaries (meeting_id, tldr) VALUES ('bare', X'01');"
         "INSERT INTO legacy_transcript_lines (id, meeting_id, text, timestamp, is_final)"
         "  VALUES ('x1', 'bare', CAST(X'FF' AS TEXT), 1, 1), ('x2', 'bare', 'kept', 2, 1);");
    auto r = dispatcher.invoke("obsidian_export_meeting", Json{{"meetingId", "bad"}});
    ASSERT_FALSE(r);
    // A row that cannot be read is reported with the same prefix as a row that does not exist.
    EXPECT_TRUE(r.error().starts_with("Meeting not found: ")) << r.error();

    r = dispatcher.invoke("obsidian_export_meeting", Json{{"meetingId", "bare"}});
    ASSERT_TRUE(r) << r.error();
    // An empty folder leaves the leading slash, a missing creation time gives 0000-00-00, and a
    // missing title leaves nothing between the space and the extension.
    EXPECT_EQ((*r)["notePath"], "/0000-00-00 .md");
    // Index 2 is the PUT, after the probe and the lookup; the failed export of 'bad' added no
    // requests before them.
    auto body = peer.requests()[2].body;
    EXPECT_EQ(peer.requests()[2].target, "/vault//0000-00-00%20.md");
    EXPECT_NE(body.find("title: \"Untitled Meeting\"\n"), std::string::npos);
    // The unreadable summary drops the whole section, not the export.
    EXPECT_EQ(body.find("## Summary"), std::string::npos);
    // A line whose text is not valid UTF-8 is skipped; the note stays one UTF-8 text.
    EXPECT_TRUE(is_valid_utf8(body));
    // Only x2 is left. It has no speaker, hence Unknown, and its 2 ms round down to 0:00.
    EXPECT_TRUE(body.ends_with("## Transcript\n\n**Unknown** `0:00`\nkept\n")) << body;
}
