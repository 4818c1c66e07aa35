// Attachments, opening them through the desktop's handler, and saved images read back through
// the nl-image scheme.
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "core/fs.h"
#include "notes_library/files.h"
#include "notes_library/library_fixture.h"
#include "schemes/schemes.h"

using namespace quorlen;
using quorlen::testing::LibraryTest;

namespace {

// A stand-in xdg-open first on PATH that records the arguments it was started with.
class LibraryFiles : public LibraryTest {
protected:
    void SetUp() override {
        bin_ = temp_home_.root() / "bin";
        fs::create_directories(bin_);
        log_ = temp_home_.root() / "xdg-open.log";
        // Writes one argument per line, so a path split at a space or an extra argument would show
        // up as additional lines in the log.
        std::ofstream(bin_ / "xdg-open") << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> '"
                                         << log_.string() << "'\n";
        fs::permissions(bin_ / "xdg-open", fs::perms::owner_all);
        const char* path = std::getenv("PATH");
        // `getenv` answers null for an unset variable, which a string cannot be built from. The
        // copy is also needed because the `setenv` below may invalidate the returned pointer.
        old_path_ = path ? path : "";
        setenv("PATH", (bin_.string() + ":" + old_path_).c_str(), 1);
        source_ = temp_home_.root() / "report.PDF";
        std::ofstream(source_) << "pdf bytes";
    }
    void TearDown() override { setenv("PATH", old_path_.c_str(), 1); }

    fs::path data() const { return temp_home_.data_home() / "Quorlen"; }

    // The size of 0 differs on purpose from the 9 bytes in the source, which shows whether the
    // stored size comes from the caller or from the copy.
    Json attach(const std::string& name, const fs::path& source) {
        return ok("nl_attach_file", {{"workspaceId", "w"}, {"nodeId", "n"}, {"sourcePath", source.string()},
                                     {"fileName", name}, {"fileSize", 0}, {"mimeType", "application/pdf"}});
    }
    // The recorded argument lines, once the detached stand-in has written them.
    std::string opened() {
        // Waits at most 200 times 50 ms, about 10 seconds. The shell creates the log before the
        // loop writes to it, hence the further pause before reading.
        for (int i = 0; i < 200 && !fs::exists(log_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return read_file(log_).value_or("");
    }
    // Creates a row with a path of the test's choosing and copies no file, so it can point at
    // places `nl_attach_file` would not produce.
    std::string document(const std::string& doc_type, const std::string& path) {
        return ok("nl_create_document", {{"input", {{"workspaceId", "w"}, {"title", "t"}, {"docType", doc_type}, {"filePath", path}}}})["id"];
    }

    fs::path bin_, log_, source_;
    std::string old_path_;
};

}  // namespace

TEST(LibraryFileNames, Extensions) {
    // No extension and an empty one are different results: a name whose only dot comes first has
    // none, while "notes." has "". A trailing "/" or "/." is dropped before the last part is
    // examined, so "x.md/." gives "md".
    struct Case {
        const char* name;
        std::optional<std::string> ext;
    } cases[] = {
        {"report.PDF", "PDF"}, {"README", std::nullopt},  {".gitignore", std::nullopt}, {"notes.", ""},
        {"archive.tar.gz", "gz"}, {"a\\b.txt", "txt"},   {"reports/q1.PDF", "PDF"},    {"dir/..", std::nullopt},
        {"", std::nullopt},      {"x.md/.", "md"},       {"x.md/", "md"},              {"..foo", "foo"},
    };
    for (const auto& c : cases) EXPECT_EQ(notes_library::file_extension(c.name), c.ext) << c.name;
    // Both kinds of slash and the colon are refused on every platform, so a name cannot turn into
    // a nested path or a drive prefix.
    for (const char* bad : {"", ".", "..", "a/b", "a\\b", "C:x"})
        EXPECT_FALSE(notes_library::is_plain_folder_name(bad)) << bad;
    EXPECT_TRUE(notes_library::is_plain_folder_name("ws-1"));
}

TEST_F(LibraryFiles, AttachCopiesUnderTheDocumentIdAndKeepsTheCallersStatements) {
    struct Case {
        const char* name;
        const char* suffix;
    } cases[] = {{"report.PDF", ".PDF"}, {"README", ""}, {".gitignore", ""}, {"notes.", ""}, {"archive.tar.gz", ".gz"},
                 {"a\\b.txt", ".txt"}};
    for (const auto& c : cases) {
        auto doc = attach(c.name, source_);
        const std::string id = doc["id"];
        // The stored name is the new id plus the extension. The empty extension of "notes." adds
        // nothing, not even the dot.
        EXPECT_EQ(doc["filePath"], (data() / "nl_attachments" / (id + c.suffix)).string()) << c.name;
        EXPECT_EQ(read_file(doc["filePath"].get<std::string>()).value_or(""), "pdf bytes");
        EXPECT_EQ(doc["title"], c.name);
        EXPECT_EQ(doc["fileName"], c.name);
        EXPECT_EQ(doc["docType"], "file");
        EXPECT_EQ(doc["body"], nullptr);
        EXPECT_EQ(doc["fileSize"], 0) << "the caller's size, not the copy's";
        EXPECT_EQ(ok("nl_get_document_by_id", {{"id", id}}), doc);
    }
    EXPECT_TRUE(fs::exists(source_)) << "the source stays";
    // Taken before the failing call, so the comparison below does not depend on how many
    // attachments the loop made.
    const auto rows = count("SELECT COUNT(*) FROM nl_documents");
    auto missing = err("nl_attach_file", {{"workspaceId", "w"}, {"sourcePath", (temp_home_.root() / "gone").string()},
                                          {"fileName", "gone.txt"}, {"fileSize", 0}, {"mimeType", "text/plain"}});
    EXPECT_EQ(missing, "No such file or directory");
    EXPECT_EQ(count("SELECT COUNT(*) FROM nl_documents"), rows) << "no row for a failed copy";
}

TEST_F(LibraryFiles, OpensOnlyAttachedCopiesByTheirAbsolutePath) {
    auto doc = attach("report.PDF", source_);
    EXPECT_TRUE(ok("nl_open_file", {{"docId", doc["id"]}}).is_null());
    EXPECT_EQ(opened(), doc["filePath"].get<std::string>() + "\n");
    // With the old log gone, its existence at the end can only mean that another document was
    // opened.
    fs::remove(log_);

    const fs::path outside = temp_home_.root() / "outside.sh";
    std::ofstream(outside) << "#!/bin/sh\n";
    const fs::path link = data() / "nl_attachments" / "link.sh";
    fs::create_symlink(outside, link);
    // As text this path begins with the attachments folder, but its five ".." parts climb out
    // again. A plain prefix comparison would let it through.
    const std::string dotted = (data() / "nl_attachments" / ".." / ".." / ".." / ".." / ".." / "outside.sh").string();
    struct Case {
        std::string doc;
        const char* error;
    } refused[] = {
        {document("file", outside.string()), "The file lies outside the attachments folder and is not opened"},
        {document("file", link.string()), "The file lies outside the attachments folder and is not opened"},
        {document("file", dotted), "The file lies outside the attachments folder and is not opened"},
        {document("note", doc["filePath"]), "Only attached files can be opened"},
        {document("file", (data() / "nl_attachments").string()), "The file lies outside the attachments folder and is not opened"},
        {document("file", (data() / "nl_attachments" / "gone").string()), "The attached file cannot be found: No such file or directory"},
    };
    for (const auto& c : refused) EXPECT_EQ(err("nl_open_file", {{"docId", c.doc}}), c.error);
    EXPECT_TRUE(ok("nl_open_file", {{"docId", ok("nl_create_document", {{"input", {{"workspaceId", "w"}, {"title", "t"}, {"docType", "file"}}}})["id"]}}).is_null())
        << "a document without a path answers null";
    EXPECT_EQ(err("nl_open_file", {{"docId", "none"}}), "Query returned no rows");
    // The handler runs detached, so a wrongly started one needs a moment to write its log before
    // absence proves anything.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(fs::exists(log_)) << "nothing was started for a refused document";
}

TEST_F(LibraryFiles, SavedImagesAreServedBackAndBadInputWritesNothing) {
    auto saved = [&](const std::string& name, Json bytes) {
        return ok("nl_save_image", {{"workspaceId", "ws"}, {"fileName", name}, {"data", bytes}}).get<std::string>();
    };
    auto address = saved("photo.jpeg", Json::array({255, 216, 0, 1}));
    ASSERT_TRUE(address.starts_with("nl-image://ws/")) << address;
    EXPECT_TRUE(address.ends_with(".jpeg"));
    auto served = schemes::handle_nl_image(address);
    EXPECT_EQ(served.status, 200);
    // The length is given because the third byte is zero; built from the bare literal, the string
    // would end after two bytes.
    EXPECT_EQ(served.body, std::string("\xff\xd8\x00\x01", 4));
    EXPECT_EQ(served.headers[0].second, "image/jpeg");
    // A name without an extension falls back to ".png", whereas "photo." below keeps its empty
    // extension and so ends in a dot.
    EXPECT_TRUE(saved("photo", Json::array()).ends_with(".png"));
    EXPECT_EQ(schemes::handle_nl_image(saved("photo", Json::array())).body, "") << "an empty image";
    EXPECT_TRUE(saved("photo.", Json::array({1})).ends_with("."));

    for (const char* bad : {"", ".", "..", "a/b", "a\\b", "C:x"})
        EXPECT_EQ(err("nl_save_image", {{"workspaceId", bad}, {"fileName", "p.png"}, {"data", Json::array({1})}}),
                  "Invalid workspace id for the image folder: it must be one plain folder name")
            << bad;
    // A byte must be a whole number from 0 to 255: 256 and -1 fall just outside that range, and
    // 1.5 is refused for its type instead.
    struct Case {
        Json data;
        const char* error;
    } bytes[] = {
        {Json::array({256}), "invalid value: integer `256`, expected u8"},
        {Json::array({-1}), "invalid value: integer `-1`, expected u8"},
        {Json::array({1.5}), "invalid type: floating point `1.5`, expected u8"},
    };
    for (const auto& c : bytes)
        EXPECT_EQ(err("nl_save_image", {{"workspaceId", "fresh"}, {"fileName", "p.png"}, {"data", c.data}}),
                  std::string("invalid args `data` for command `nl_save_image`: ") + c.error);
    // The data must be checked before the workspace folder is created, or the refused calls would
    // leave "fresh" behind.
    EXPECT_FALSE(fs::exists(data() / "nl_images" / "fresh"));
    // The distance between the two iterators is the number of entries. The single one is "ws", so
    // the refused workspace names created nothing here either.
    EXPECT_EQ(std::distance(fs::directory_iterator(data() / "nl_images"), fs::directory_iterator()), 1)
        << "only the good workspace's folder";
}
