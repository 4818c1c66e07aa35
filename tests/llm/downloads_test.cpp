// Model downloads against a loopback file server: resume, restarts, verification, cancel,
// refusals, and the commands' errors.

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <cctype>
#include <future>
#include <iostream>
#include <thread>

#include "core/crypto.h"
#include "llm/local_state.h"
#include "local_models_util.h"
#include "support/http_peer.h"

using namespace quorlen::llm;
using namespace quorlen::llm::testing;
using quorlen::Json;
using quorlen::testing::HttpPeer;
using quorlen::testing::RecordedRequest;
using quorlen::testing::ScriptedResponse;
using namespace std::chrono_literals;

namespace {

using quorlen::crypto::sha256_hex;

std::string model_bytes(std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s.push_back(static_cast<char>('a' + i % 26));
    return s;
}

ScriptedResponse binary(int status, std::string body) {
    auto r = ScriptedResponse::text(status, std::move(body), "application/octet-stream");
    return r;
}

// A whole-file answer to a range request, sent chunked so that the peer's library leaves it whole.
ScriptedResponse whole(std::string body) {
    ScriptedResponse r;
    r.status = 200;
    r.content_type = "application/octet-stream";
    r.pieces = {std::move(body)};
    return r;
}

// A partial answer goes out chunked: the peer's server library would cut a whole body to the
// request's range a second time.
ScriptedResponse partial(std::string body, std::string content_range) {
    ScriptedResponse r;
    r.status = 206;
    r.content_type = "application/octet-stream";
    r.pieces = {std::move(body)};
    r.headers.emplace_back("Content-Range", std::move(content_range));
    return r;
}

class Downloads : public LocalModelsTest {
protected:
    const std::string body = model_bytes(100);
    HttpPeer peer;

    std::string url() const { return peer.base_url() + "/files/m.gguf"; }
    std::filesystem::path model_file() const { return models_folder() / "m.gguf"; }
    std::filesystem::path part_file() const { return models_folder() / "m.gguf.part"; }

    void use_catalogue(const std::string& sha, std::int64_t size = 100) {
        write_catalogue(catalogue({catalogue_entry("m", url(), size, sha), catalogue_entry("other", url(), size, sha),
                                   catalogue_entry("blank", "  "), catalogue_entry("dir", "https://h/x/..")}));
    }
    // A partial file, and the version of the file it was part of when one is given.
    void write_part(const std::string& bytes, const std::string& version = "\"v1\"") {
        std::filesystem::create_directories(models_folder());
        ASSERT_TRUE(quorlen::write_file_atomic(part_file(), bytes));
        if (!version.empty()) {
            ASSERT_TRUE(quorlen::write_file_atomic(partial_version_path(part_file()), version + "\n"));
        }
    }
    // Starts the download and waits for its task to end.
    void download() {
        ok("llm_download_model", Json{{"modelId", "m"}});
        wait_idle();
    }
    std::string row(const std::string& column) {
        return text("SELECT " + column + " FROM local_model_state WHERE model_id = 'm'").value_or("<no row>");
    }
    std::string file_text(const std::filesystem::path& p) { return quorlen::read_file(p).value_or("<missing>"); }
};

}  // namespace

TEST_F(Downloads, FreshDownloadIsVerifiedAndMovedIntoPlace) {
    use_catalogue("  " + std::string(sha256_hex(body).size(), 'x').replace(0, 64, [&] {
        std::string up = sha256_hex(body);
        for (auto& c : up) c = static_cast<char>(std::toupper(c));
        return up;
    }()) + "  ");
    peer.on("GET", "/files/m.gguf", binary(200, body));
    download();
    EXPECT_EQ(file_text(model_file()), body);
    EXPECT_FALSE(std::filesystem::exists(part_file()));
    EXPECT_EQ(row("download_status"), "downloaded");
    EXPECT_EQ(row("sha256_verified"), "1") << "an upper-case digest with spaces still matches";
    EXPECT_EQ(row("bytes_downloaded"), "100");
    EXPECT_FALSE(peer.last().header("Range"));
    EXPECT_EQ(progress_statuses(), (std::vector<std::string>{"starting", "verifying", "completed"}));
    auto starting = events_named("llm:download:progress").front();
    EXPECT_EQ(quorlen::dump_json(starting),
              R"({"modelId":"m","status":"starting","bytesDownloaded":0,"bytesTotal":100,"percent":0.0,"bytesPerSecond":null,"etaSeconds":null,"errorDetail":null})");
}

TEST_F(Downloads, ResumesFromThePartialFile) {
    use_catalogue(sha256_hex(body));
    write_part(body.substr(0, 40));
    peer.on("GET", "/files/m.gguf", [&](const RecordedRequest& r) {
        if (r.header("Range") != "bytes=40-" || r.header("If-Range") != "\"v1\"") return binary(500, "no range");
        auto rest = partial(body.substr(40), "bytes 40-99/*");
        rest.headers.emplace_back("ETag", "\"v1\"");
        return rest;
    });
    download();
    EXPECT_EQ(file_text(model_file()), body);
    EXPECT_EQ(peer.request_count(), 1u);
    EXPECT_EQ(row("download_status"), "downloaded") << row("error_detail");
    EXPECT_FALSE(std::filesystem::exists(partial_version_path(part_file()))) << "nothing left beside the model";
}

// The file behind the address changes while the download is paused: the resume must not
// splice the new version's tail onto the old one's head.
TEST_F(Downloads, AResumeContinuesOnlyTheSameVersionOfTheFile) {
    const std::string old_file = model_bytes(100);
    std::string new_file = old_file;
    for (auto& c : new_file) c = static_cast<char>(std::toupper(c));
    // A server that honours If-Range as the standard says: the rest when the validator names
    // the file it has now, else the whole file.
    auto serve = [&](const std::string& content, const std::string& header, const std::string& value, bool honour,
                     bool names_partial) {
        return [&, content, header, value, honour, names_partial](const RecordedRequest& r) {
            auto range = r.header("Range");
            auto since = r.header("If-Range");
            ScriptedResponse a;
            if (range && range->starts_with("bytes=") && (!honour || since == value)) {
                auto from = std::stoul(range->substr(6));
                a = partial(content.substr(from), "bytes " + std::to_string(from) + "-99/100");
                if (!names_partial) return a;
            } else {
                a = whole(content);
            }
            a.headers.emplace_back(header, value);
            return a;
        };
    };
    struct Case {
        const char* what;
        std::string header;      // the validator the server gives
        std::string first, then; // its value for the first and the changed file
        bool honours_if_range;
        std::string expected;
        bool names_partial = true;  // whether its partial answers carry the validator
    };
    const std::vector<Case> cases = {
        {"unchanged, by ETag", "ETag", "\"a1\"", "\"a1\"", true, old_file},
        {"changed, by ETag", "ETag", "\"a1\"", "\"b2\"", true, new_file},
        {"changed, by Last-Modified", "Last-Modified", "Tue, 01 Dec 2026 10:00:00 GMT", "Wed, 16 Dec 2026 09:00:00 GMT", true,
         new_file},
        {"changed, and the server ignores If-Range", "ETag", "\"a1\"", "\"b2\"", false, new_file},
        {"changed, with only a weak ETag", "ETag", "W/\"a1\"", "W/\"b2\"", false, new_file},
        {"changed, the server ignores If-Range and names no version on its rest", "ETag", "\"a1\"", "\"b2\"", false,
         new_file, false},
        {"changed, by Last-Modified, ignored, and no version on the rest", "Last-Modified", "Tue, 01 Dec 2026 10:00:00 GMT",
         "Wed, 16 Dec 2026 09:00:00 GMT", false, new_file, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        use_catalogue("");
        std::filesystem::remove(model_file());
        std::filesystem::remove(part_file());
        // First attempt: paused after the first half has been written.
        ScriptedResponse slow = whole(old_file.substr(0, 50));
        slow.pieces.push_back(old_file.substr(50));
        // The first half comes a second after the head, late enough to be reported (progress is
        // reported a quarter second apart at most); the second waits until the pause has been
        // asked for, so the pause lands between the two.
        slow.piece_delay = 1000ms;
        slow.hold_before_piece = 1;
        slow.headers.emplace_back(c.header, c.first);
        peer.on("GET", "/files/m.gguf", slow);
        // The download writes in batches (and finishes the batch when paused), so its progress,
        // not the file, tells when the first half has come.
        std::mutex mutex;
        std::condition_variable progressed;
        std::int64_t received = 0;
        const int listener = events.add_listener([&](const std::string& name, const Json& p) {
            if (name != kDownloadProgressEvent || !p.contains("bytesDownloaded") || !p["bytesDownloaded"].is_number()) return;
            std::lock_guard lock(mutex);
            received = std::max<std::int64_t>(received, p["bytesDownloaded"].get<std::int64_t>());
            progressed.notify_all();
        });
        ok("llm_download_model", Json{{"modelId", "m"}});
        {
            std::unique_lock lock(mutex);
            EXPECT_TRUE(progressed.wait_for(lock, 20s, [&] { return received >= 50; })) << "the first half's progress";
        }
        events.remove_listener(listener);
        ok("llm_cancel_download", Json{{"modelId", "m"}});
        peer.release();  // the pause is seen when the next piece comes
        wait_idle();
        ASSERT_EQ(row("download_status"), "paused");
        ASSERT_EQ(file_text(part_file()), old_file.substr(0, 50));

        // Resumed against the server as it is now.
        peer.clear_requests();
        peer.on("GET", "/files/m.gguf", serve(c.then == c.first ? old_file : new_file, c.header, c.then, c.honours_if_range,
                                             c.names_partial));
        download();
        EXPECT_EQ(file_text(model_file()), c.expected);
        EXPECT_EQ(row("download_status"), "downloaded");
        EXPECT_EQ(row("error_detail"), kNotVerified) << "no digest: the state says it was not verified";
        const auto first = peer.requests().front();
        if (c.header == "ETag" && c.first.starts_with("W/")) {
            EXPECT_FALSE(first.header("Range")) << "a weak tag vouches for nothing: start again";
        } else {
            EXPECT_EQ(first.header("Range"), "bytes=50-");
            EXPECT_EQ(first.header("If-Range"), c.first);
        }
    }
}

TEST_F(Downloads, LargeBodyInManyPiecesIsWrittenWholeAndHashedOnTheWay) {
    // Longer than the download's write batches, in pieces that do not line up with them, and
    // resumed: the digest covers the kept part, every piece, and the batch written last.
    const std::string big = model_bytes((9 << 20) + 12345);
    const std::size_t kept = (1 << 20) + 7;
    use_catalogue(sha256_hex(big), static_cast<std::int64_t>(big.size()));
    write_part(big.substr(0, kept));
    ScriptedResponse rest;
    rest.status = 206;
    rest.content_type = "application/octet-stream";
    for (std::size_t at = kept; at < big.size(); at += 300001) rest.pieces.push_back(big.substr(at, 300001));
    rest.headers.emplace_back("Content-Range", "bytes " + std::to_string(kept) + "-" +
                                                   std::to_string(big.size() - 1) + "/" + std::to_string(big.size()));
    rest.headers.emplace_back("ETag", "\"v1\"");
    peer.on("GET", "/files/m.gguf", rest);
    download();
    EXPECT_EQ(row("download_status"), "downloaded") << row("error_detail");
    EXPECT_EQ(row("sha256_verified"), "1");
    EXPECT_TRUE(file_text(model_file()) == big) << "the file holds the body byte for byte";
}

TEST_F(Downloads, AProgressRowNeverCountsMoreThanTheFileHolds) {
    // Past the download's first progress row (every 25 MiB), the server holds back the rest. The
    // row is read first and the file after it: the file only grows, so the row may not be ahead.
    const std::string big = model_bytes(30 << 20);
    use_catalogue(sha256_hex(big), static_cast<std::int64_t>(big.size()));
    ScriptedResponse held;
    held.status = 200;
    held.content_type = "application/octet-stream";
    for (std::size_t at = 0; at < big.size(); at += 1 << 20) held.pieces.push_back(big.substr(at, 1 << 20));
    held.hold_before_piece = 28;
    peer.on("GET", "/files/m.gguf", held);
    ok("llm_download_model", Json{{"modelId", "m"}});
    // One read per look: two could see no row and then the first row, at 0 bytes, before any file.
    ASSERT_TRUE(wait_for([&] {
        const auto counted = row("bytes_downloaded");
        return counted != "0" && counted != "<no row>";
    }, 60s));
    auto counted = std::stoll(row("bytes_downloaded"));
    std::error_code no_part;
    auto in_file = std::filesystem::file_size(part_file(), no_part);
    ASSERT_FALSE(no_part) << "no partial file while the row says " << row("download_status") << " at " << counted
                          << " bytes: " << row("error_detail");
    EXPECT_EQ(row("download_status"), "downloading");
    EXPECT_LE(counted, static_cast<std::int64_t>(in_file)) << "the row counts bytes the file does not hold";
    peer.release();
    wait_idle();
    EXPECT_EQ(row("download_status"), "downloaded") << row("error_detail");
    EXPECT_TRUE(file_text(model_file()) == big);
}

TEST_F(Downloads, WhatArrivedBeforeAStallReachesTheFileAndTheRow) {
    // A link that gives a little and then nothing: what came must not wait in memory for a whole
    // batch (a crash would lose it), and the row must catch up with the file during the stall.
    const std::string big = model_bytes(30 << 20);
    use_catalogue(sha256_hex(big), static_cast<std::int64_t>(big.size()));
    ScriptedResponse stalled = whole(big.substr(0, 70000));
    stalled.pieces.push_back(big.substr(70000));
    stalled.hold_before_piece = 1;
    peer.on("GET", "/files/m.gguf", stalled);
    ok("llm_download_model", Json{{"modelId", "m"}});
    EXPECT_TRUE(wait_for([&] { return file_text(part_file()).size() == 70000; }, 30s))
        << "the partial file holds " << file_text(part_file()).size() << " bytes";
    EXPECT_TRUE(wait_for([&] { return row("bytes_downloaded") == "70000"; }, 30s))
        << "the row counts " << row("bytes_downloaded");
    EXPECT_EQ(row("download_status"), "downloading");
    peer.release();
    wait_idle();
    EXPECT_EQ(row("download_status"), "downloaded") << row("error_detail");
    EXPECT_EQ(row("sha256_verified"), "1");
}

TEST_F(Downloads, RangeNotHonouredRestartsFromTheStart) {
    struct Case {
        const char* why;
        std::function<ScriptedResponse(const RecordedRequest&)> answer;
        std::size_t requests;
    };
    const std::vector<Case> cases = {
        {"a 200 to the range request", [&](const RecordedRequest&) { return whole(body); }, 1},
        {"a 206 with the wrong start",
         [&](const RecordedRequest& r) {
             if (!r.header("Range")) return binary(200, body);
             return partial(body.substr(10), "bytes 10-99/100");
         },
         2},
        {"a 206 with garbage in Content-Range",
         [&](const RecordedRequest& r) {
             if (!r.header("Range")) return binary(200, body);
             return partial(body.substr(40), "bytes forty-99/zz");
         },
         2},
    };
    for (const auto& c : cases) {
        use_catalogue(sha256_hex(body));
        std::filesystem::remove(model_file());
        write_part("WRONG BYTES THAT MUST GO AWAY..........");
        peer.clear_requests();
        peer.on("GET", "/files/m.gguf", c.answer);
        download();
        EXPECT_EQ(file_text(model_file()), body) << c.why;
        EXPECT_EQ(peer.request_count(), c.requests) << c.why;
        EXPECT_EQ(row("download_status"), "downloaded") << c.why;
    }
}

TEST_F(Downloads, FailuresKeepThePartialFileOrNone) {
    use_catalogue(sha256_hex(body));
    write_part(body.substr(0, 30));
    peer.on("GET", "/files/m.gguf", binary(416, ""));
    download();
    EXPECT_EQ(row("download_status"), "paused") << "416 keeps the partial file";
    EXPECT_EQ(row("bytes_downloaded"), "30");
    EXPECT_EQ(row("error_detail"), "Server returned 416 Range Not Satisfiable for " + url());
    auto error = events_named("llm:download:progress").back();
    EXPECT_EQ(error["status"], "error");
    EXPECT_EQ(error["bytesTotal"], 100);
    EXPECT_EQ(error["errorDetail"], "Server returned 416 Range Not Satisfiable for " + url());
    EXPECT_FALSE(std::filesystem::exists(model_file())) << "nothing at the model path";

    // A body cut short: the bytes that arrived stay for the next attempt.
    std::filesystem::remove(part_file());
    ScriptedResponse cut;
    cut.status = 200;
    cut.content_type = "application/octet-stream";
    cut.pieces = {body.substr(0, 60)};
    cut.cut = true;
    peer.on("GET", "/files/m.gguf", cut);
    download();
    EXPECT_EQ(row("download_status"), "paused");
    EXPECT_TRUE(row("error_detail").starts_with("Stream read failed: ")) << row("error_detail");
    EXPECT_EQ(row("bytes_downloaded"), "60");
    EXPECT_FALSE(std::filesystem::exists(model_file()));
}

TEST_F(Downloads, DigestMismatchDeletesAndNoDigestIsUnverified) {
    use_catalogue(std::string(64, '0'));
    auto versioned = binary(200, body);
    versioned.headers.emplace_back("ETag", "\"v1\"");
    peer.on("GET", "/files/m.gguf", versioned);
    download();
    EXPECT_EQ(row("download_status"), "error");
    EXPECT_EQ(row("bytes_downloaded"), "0");
    EXPECT_EQ(row("error_detail"), "SHA-256 mismatch for 'm'. Expected " + std::string(64, '0') + ", got " +
                                       sha256_hex(body) + ". The file has been deleted.");
    EXPECT_FALSE(std::filesystem::exists(model_file()));
    EXPECT_FALSE(std::filesystem::exists(part_file()));
    EXPECT_FALSE(std::filesystem::exists(partial_version_path(part_file()))) << "the part's version goes with the part";

    use_catalogue("   ");
    download();
    EXPECT_EQ(row("download_status"), "downloaded");
    EXPECT_EQ(row("sha256_verified"), "0") << "nothing was compared";
    EXPECT_EQ(row("error_detail"), kNotVerified);
    EXPECT_EQ(file_text(model_file()), body);
}

TEST_F(Downloads, CompleteFileIsOnlyVerified) {
    use_catalogue(sha256_hex(body));
    std::filesystem::create_directories(models_folder());
    ASSERT_TRUE(quorlen::write_file_atomic(model_file(), body));
    download();
    EXPECT_EQ(peer.request_count(), 0u);
    EXPECT_EQ(row("download_status"), "downloaded");
}

TEST_F(Downloads, CancelOnTheFirstChunkAndRefusalsWhileRunning) {
    use_catalogue(sha256_hex(body));
    ScriptedResponse slow;
    slow.status = 200;
    slow.content_type = "application/octet-stream";
    slow.pieces = {body.substr(0, 50), body.substr(50)};
    slow.piece_delay = 400ms;
    peer.on("GET", "/files/m.gguf", slow);
    ok("llm_download_model", Json{{"modelId", "m"}});
    EXPECT_EQ(err("llm_download_model", Json{{"modelId", "other"}}),
              "Another download is already in progress (m). Cancel it first or wait.");
    EXPECT_EQ(err("llm_delete_model", Json{{"modelId", "m"}}),
              "Cannot delete 'm' while it is downloading. Cancel the download first.");
    ok("llm_cancel_download", Json{{"modelId", "m"}});
    wait_idle();
    EXPECT_EQ(row("download_status"), "paused");
    EXPECT_EQ(row("bytes_downloaded"), "0") << "the chunk in hand is not written";
    EXPECT_EQ(progress_statuses().back(), "cancelled");
    EXPECT_FALSE(std::filesystem::exists(model_file()));
}

// The program's quit (the runtime's stop) while a slow server keeps the download busy: the stop
// ends it at once, wherever it waits, and the partial file stays for the next start to resume.
TEST_F(Downloads, AQuitPausesTheDownloadAtOnceAndKeepsThePartialFile) {
    const std::string file = model_bytes(4000);
    use_catalogue(sha256_hex(file), static_cast<std::int64_t>(file.size()));
    // What came before the quit: a resumed part, then a piece that must reach the file.
    write_part(file.substr(0, 1000));
    ScriptedResponse trickle = partial(file.substr(1000, 500), "bytes 1000-3999/4000");
    trickle.headers.emplace_back("ETag", "\"v1\"");
    // Then a byte every 200 ms: never quiet long enough for the read time-out, done in ten minutes.
    for (std::size_t at = 1500; at < file.size(); ++at) trickle.pieces.push_back(file.substr(at, 1));
    trickle.piece_delay = 200ms;
    peer.on("GET", "/files/m.gguf", trickle);
    ok("llm_download_model", Json{{"modelId", "m"}});
    ASSERT_TRUE(wait_for([&] { return file_text(part_file()).size() >= 1500; }, 30s)) << "the first piece is in the file";

    const auto asked = std::chrono::steady_clock::now();
    auto quit = std::async(std::launch::async, [&] { runtime.shutdown(); });
    const bool ended = quit.wait_for(60s) == std::future_status::ready;
    if (!ended) {
        peer.stop();  // lets the stop return, so the test can end
        quit.wait();
    }
    ASSERT_TRUE(ended) << "the runtime's stop waited for the download";
    std::cout << "[ figure ] seconds from the stop to the download's end: "
              << std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count() << "\n";
    EXPECT_EQ(row("download_status"), "paused") << row("error_detail");
    const auto kept = file_text(part_file());
    EXPECT_GE(kept.size(), 1500u);
    EXPECT_EQ(kept, file.substr(0, kept.size())) << "the partial file holds what came, in order";
    EXPECT_EQ(row("bytes_downloaded"), std::to_string(kept.size()));
    EXPECT_EQ(file_text(partial_version_path(part_file())), "\"v1\"\n") << "its version stays for the resume";
    EXPECT_FALSE(std::filesystem::exists(model_file()));
}

// The quit comes while the server has not even answered the request.
TEST_F(Downloads, AQuitWhileTheServerHoldsItsAnswerPausesToo) {
    const std::string file = model_bytes(4000);
    use_catalogue(sha256_hex(file), static_cast<std::int64_t>(file.size()));
    write_part(file.substr(0, 1000));
    ScriptedResponse late = partial(file.substr(1000), "bytes 1000-3999/4000");
    late.head_delay = 600s;
    peer.on("GET", "/files/m.gguf", late);
    ok("llm_download_model", Json{{"modelId", "m"}});
    ASSERT_TRUE(peer.wait_until_busy(1, 30s));
    auto quit = std::async(std::launch::async, [&] { runtime.shutdown(); });
    const bool ended = quit.wait_for(60s) == std::future_status::ready;
    if (!ended) {
        peer.stop();
        quit.wait();
    }
    ASSERT_TRUE(ended) << "the runtime's stop waited for the server's answer";
    EXPECT_EQ(row("download_status"), "paused") << row("error_detail");
    EXPECT_EQ(row("bytes_downloaded"), "1000");
    EXPECT_EQ(file_text(part_file()), file.substr(0, 1000));
    EXPECT_EQ(progress_statuses().back(), "cancelled") << "a pause, not a failure";
}

TEST_F(Downloads, OnlyOneOfManyConcurrentStartsRegisters) {
    use_catalogue(sha256_hex(body));
    ScriptedResponse slow;
    slow.status = 200;
    slow.content_type = "application/octet-stream";
    slow.pieces = {body};
    slow.head_delay = 300ms;
    peer.on("GET", "/files/m.gguf", slow);
    std::vector<std::future<quorlen::Result<Json>>> calls;
    for (int i = 0; i < 8; ++i)
        calls.push_back(std::async(std::launch::async, [&, i] {
            return call("llm_download_model", Json{{"modelId", i % 2 ? "m" : "other"}});
        }));
    int started = 0;
    for (auto& c : calls) started += c.get().has_value() ? 1 : 0;
    EXPECT_EQ(started, 1);
    wait_idle();
}

TEST_F(Downloads, CommandErrors) {
    use_catalogue("");
    EXPECT_EQ(err("llm_download_model", Json{{"modelId", "nope"}}), "Model 'nope' not found in catalog");
    EXPECT_EQ(err("llm_download_model", Json{{"modelId", "blank"}}),
              "Model 'blank' has no download URL configured. It can only be used if the file is placed on disk manually.");
    EXPECT_EQ(err("llm_download_model", Json{{"modelId", "dir"}}),
              "Cannot derive filename from URL: https://h/x/..: URL has no filename segment");
    EXPECT_TRUE(err("llm_delete_model", Json{{"modelId", "blank"}}).starts_with("Cannot derive filename from URL:   : Invalid URL: "));
    EXPECT_EQ(err("llm_cancel_download", Json{{"modelId", "m"}}), "No download in progress for 'm'");
    EXPECT_EQ(count("SELECT COUNT(*) FROM local_model_state"), 0) << "refusals leave no trace";
    EXPECT_TRUE(progress_statuses().empty());
}

TEST_F(Downloads, CancelResetsARowLeftDownloadingAndDeleteRemovesEverything) {
    use_catalogue("");
    exec("INSERT INTO local_model_state (model_id, download_status, bytes_downloaded, bytes_total) VALUES ('m', 'downloading', 30, 100)");
    ok("llm_cancel_download", Json{{"modelId", "m"}});
    EXPECT_EQ(row("download_status"), "paused");
    EXPECT_EQ(row("error_detail"), "Download interrupted (app restarted)");
    auto e = events_named("llm:download:progress").back();
    EXPECT_EQ(e["status"], "error");
    EXPECT_EQ(e["bytesDownloaded"], 30);
    EXPECT_EQ(e["bytesTotal"], 0);
    EXPECT_EQ(e["errorDetail"], "Download was interrupted. You can retry.");
    EXPECT_EQ(err("llm_cancel_download", Json{{"modelId", "m"}}), "No download in progress for 'm'") << "paused now";

    write_part("partial");
    ASSERT_TRUE(quorlen::write_file_atomic(model_file(), "whole"));
    ok("llm_delete_model", Json{{"modelId", "other"}});  // the same file name: shared file
    EXPECT_FALSE(std::filesystem::exists(model_file()));
    EXPECT_FALSE(std::filesystem::exists(part_file()));
    EXPECT_EQ(row("download_status"), "paused") << "only the deleted model's row goes";
    ok("llm_delete_model", Json{{"modelId", "m"}});
    EXPECT_EQ(row("download_status"), "<no row>");
    EXPECT_EQ(progress_statuses().back(), "deleted");
}

TEST(DiskCheck, LongestMountPointDecides) {
    const std::uint64_t gib = 1073741824ULL;
    std::vector<MountInfo> mounts = {{"/", 100 * gib}, {"/data", 2 * gib + 100}, {"/data/models", 5 * gib}};
    EXPECT_TRUE(check_disk_space("/data/x.gguf", 100, mounts)) << "free space equal to the need passes";
    auto short_by_one = check_disk_space("/data/x.gguf", 101, mounts);
    ASSERT_FALSE(short_by_one);
    EXPECT_EQ(short_by_one.error(),
              "Disk-space pre-check failed: Not enough disk space. Need 2.0 GB free (model + buffer), have 2.0 GB.");
    EXPECT_FALSE(check_disk_space("/data/a", 0, {{"/data", gib}})) << "a size of 0 still needs 2 GiB";
    EXPECT_TRUE(check_disk_space("/data/models/x", 3 * gib, mounts)) << "the longest prefix is used";
    EXPECT_TRUE(check_disk_space("relative/x", 1, {{"/", 0}})) << "no mount prefixes it";
    EXPECT_TRUE(check_disk_space("/x", 1, {}));
}
