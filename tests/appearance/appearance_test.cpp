/*
 * Drives the appearance commands (themes, presets, theme files, picture palettes and fonts)
 * through the command registry and checks their answers, error texts, stored rows and files. A
 * scripted host stands in for the file dialogs, so a test sets the next path before a command that
 * would open one. The palette arithmetic and the font signature check are also called directly,
 * without the fixture. Pictures are made at run time by encoder libraries or from hand-built
 * bytes, written to the test's own directory and read back by the commands.
 */
#include <gtest/gtest.h>

#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STB_IMAGE_WRITE_STATIC
#include <stb/stb_image_write.h>
#include <webp/encode.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>

#include "appearance/appearance.h"
#include "core/fs.h"
#include "core/log.h"
#include "support/command_db_test.h"

using namespace quorlen;
namespace fs = std::filesystem;

namespace {

// Dialogs answered by the test: the next path to hand back (nullopt: the user cancels).
class ScriptedHost : public lib::HostServices {
public:
    // Stays in place after a call, so several commands in a row can be given the same file until a
    // test changes or resets it.
    std::optional<std::string> next_path;
    std::string last_suggested;
    std::vector<FileFilter> last_filters;
    // Two levels: the outer one is empty until set_window_theme is called, the inner one is empty
    // when the call asked to follow the system.
    std::optional<std::optional<bool>> window_theme;

    Result<std::optional<std::string>> pick_file(const std::string&, const std::vector<FileFilter>& filters) override {
        last_filters = filters;
        return next_path;
    }
    Result<std::optional<std::string>> pick_save_file(const std::string&, const std::string& suggested,
                                                      const std::vector<FileFilter>& filters) override {
        last_suggested = suggested;
        last_filters = filters;
        return next_path;
    }
    Status set_window_theme(std::optional<bool> dark) override {
        window_theme = dark;
        return {};
    }
};

std::string slurp(const fs::path& p) { return read_file(p).value(); }
// The temporary stream closes at the end of the statement, so the bytes are in the file before the
// next command opens it.
void spit(const fs::path& p, std::string_view bytes) { std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size())); }

// Four bytes per pixel, row by row: in a picture 40 wide, pixel (2, 1) starts at (1 * 40 + 2) * 4
// = 168. Coordinates are not checked, so callers must keep x below w and y below h.
struct Pixels {
    int w, h;
    std::vector<std::uint8_t> rgba;
    Pixels(int w_, int h_, std::array<std::uint8_t, 4> fill) : w(w_), h(h_), rgba(static_cast<size_t>(w_ * h_) * 4) {
        for (int i = 0; i < w * h; ++i) std::copy(fill.begin(), fill.end(), rgba.begin() + i * 4);
    }
    void set(int x, int y, std::array<std::uint8_t, 4> c) { std::copy(c.begin(), c.end(), rgba.begin() + (y * w + x) * 4); }
    // A failed ASSERT in these helpers returns from the helper and marks the test failed, but the
    // test body goes on.
    void png(const fs::path& p) const { ASSERT_TRUE(stbi_write_png(p.c_str(), w, h, 4, rgba.data(), w * 4)); }
    void jpeg(const fs::path& p) const { ASSERT_TRUE(stbi_write_jpg(p.c_str(), w, h, 4, rgba.data(), 100)); }
    // Lossless, so that colours come back exactly as set; the one-colour palette check depends on
    // it. The encoder allocates the buffer, which has to be copied out before WebPFree releases
    // it.
    void webp(const fs::path& p) const {
        std::uint8_t* out = nullptr;
        size_t size = WebPEncodeLosslessRGBA(rgba.data(), w, h, w * 4, &out);
        ASSERT_GT(size, 0u);
        spit(p, std::string_view(reinterpret_cast<const char*>(out), size));
        WebPFree(out);
    }
};

// stb_image_write makes 8-bit pictures only; these two are written by hand.
std::string png_16bit_grey(const std::vector<std::uint16_t>& row) {
    // High byte first, as PNG stores its numbers: 25700 becomes 00 00 64 64.
    auto be32 = [](std::uint32_t v) { return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; };
    // The checksum covers the type and the data but not the length, which is why those two are
    // joined first.
    auto chunk = [&](const std::string& type, const std::string& data) {
        std::string body = type + data;
        return be32(static_cast<std::uint32_t>(data.size())) + body +
               be32(static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
    };
    // Each PNG row starts with a filter byte, here 0 for no filter. With one row there is one such
    // byte, so two samples make 5 bytes.
    std::string raw(1, '\0');
    for (auto v : row) raw += {char(v >> 8), char(v & 0xFF)};
    // compressBound gives the worst-case size and compress then overwrites packed_size with the
    // real one. Without the resize the unused tail would end up in the chunk.
    std::string packed(compressBound(static_cast<uLong>(raw.size())), '\0');
    uLongf packed_size = static_cast<uLongf>(packed.size());
    compress(reinterpret_cast<Bytef*>(packed.data()), &packed_size, reinterpret_cast<const Bytef*>(raw.data()), static_cast<uLong>(raw.size()));
    packed.resize(packed_size);
    // Width, height 1, then bit depth 16, colour type 0 for grey, and zeros for compression,
    // filter and interlace: 13 bytes.
    const std::string header = be32(static_cast<std::uint32_t>(row.size())) + be32(1) + std::string{16, 0, 0, 0, 0};
    return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", header) + chunk("IDAT", packed) + chunk("IEND", "");
}
// One red pixel.
const std::string kRedGif("GIF89a\x01\x00\x01\x00\x80\x00\x00\xff\x00\x00\x00\x00\x00"
                          "\x2c\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02\x44\x01\x00\x3b", 35);

// Each test gets a directory of its own, removed with the fixture, so fixed file names cannot meet
// those of another test.
class AppearanceTest : public quorlen::testing::CommandDbTest {
protected:
    AppearanceTest() {
        appearance::register_commands(registry);
        app.set_host(dialogs);
        dir = quorlen::testing::make_temp_dir("quorlen-look");
    }
    ~AppearanceTest() override { fs::remove_all(dir); }
    ScriptedHost dialogs;
    fs::path dir;
};

TEST_F(AppearanceTest, CustomThemesAndTheActiveTheme) {
    auto save = [&](Json input) { return ok("theme_save_custom", {{"input", std::move(input)}}); };
    // The typography text is not parsed on saving, and the second theme may reuse the name: both
    // are stored, which gives the three rows counted below.
    auto alpha = save({{"name", "alpha"}, {"mode", "dark"}, {"colorsJson", "{}"}, {"typographyJson", "not json"}});
    save({{"name", "alpha"}, {"mode", "light"}, {"colorsJson", "{}"}, {"typographyJson", "{}"}});
    save({{"name", "Zeta"}, {"mode", "light"}, {"colorsJson", "{}"}, {"typographyJson", "{}"}});
    EXPECT_EQ(alpha["createdAt"], alpha["updatedAt"]);
    // 36 characters is the length of a UUID written with hyphens.
    EXPECT_EQ(alpha["id"].get<std::string>().size(), 36u);
    auto list = ok("theme_list_custom");
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0]["name"], "Zeta") << "byte order puts capitals first";
    EXPECT_EQ(list[1]["typographyJson"].is_string(), true);

    auto renamed = save({{"id", alpha["id"]}, {"name", "beta"}, {"mode", "light"}, {"colorsJson", "{\"x\":1}"}, {"typographyJson", "{}"}});
    EXPECT_EQ(renamed["createdAt"], alpha["createdAt"]) << "an update keeps the creation time";
    EXPECT_EQ(renamed["colorsJson"], "{\"x\":1}");
    // An id in the input means an update, so an unknown one is an error and does not create a
    // theme.
    EXPECT_EQ(err("theme_save_custom", {{"input", {{"id", "missing"}, {"name", "n"}, {"mode", "dark"}, {"colorsJson", ""}, {"typographyJson", ""}}}}),
              "Query returned no rows");
    // The mode is matched by case, and the refusal comes from a CHECK constraint of the database.
    EXPECT_NE(err("theme_save_custom", {{"input", {{"name", "n"}, {"mode", "Dark"}, {"colorsJson", ""}, {"typographyJson", ""}}}}).find("CHECK"),
              std::string::npos);
    EXPECT_EQ(count("SELECT COUNT(*) FROM custom_themes"), 3) << "nothing of a refused save is stored";

    ok("theme_set_active", {{"themeId", alpha["id"]}});
    ok("theme_delete_custom", {{"id", alpha["id"]}});
    ok("theme_delete_custom", {{"id", "never-there"}});
    EXPECT_EQ(ok("theme_get_active"), alpha["id"]) << "deleting the active theme does not reset it";
    const std::string odd = "my \"quoted\" \\ theme";
    ok("theme_set_active", {{"themeId", odd}});
    EXPECT_EQ(ok("theme_get_active"), odd);
    struct Case {
        const char* stored;
        const char* answer;
    };
    // These values are written past the command, straight into the row that theme_set_active
    // created. A JSON boolean or number is answered as its text; an object, a null or a bare word
    // that is not JSON gives the fallback "paper".
    for (auto c : {Case{"true", "true"}, Case{"42", "42"}, Case{"{}", "paper"}, Case{"quorlen-dark", "paper"}, Case{"null", "paper"}}) {
        exec(std::string("UPDATE app_settings SET value = '") + c.stored + "' WHERE key = 'active_theme_id'");
        EXPECT_EQ(ok("theme_get_active"), c.answer) << c.stored;
    }
}

TEST_F(AppearanceTest, SetThemeMapsTheWordAndAlwaysAnnounces) {
    std::vector<Json> announced;
    events.add_listener([&](const std::string& name, const Json& payload) {
        if (name == "theme:changed") announced.push_back(payload);
    });
    ok("set_theme", {{"theme", "dark"}});
    EXPECT_EQ(dialogs.window_theme, std::optional<bool>(true));
    ok("set_theme", {{"theme", "Dark"}});
    ASSERT_TRUE(dialogs.window_theme.has_value());
    EXPECT_FALSE(dialogs.window_theme->has_value()) << "an unknown word follows the system";
    // The event carries the word as it was given, including one that the window setting did not
    // recognise.
    EXPECT_EQ(announced, (std::vector<Json>{"dark", "Dark"}));

    // The base class reports that it has no window. The command then fails before announcing
    // anything, so the count stays at two.
    lib::HostServices windowless;
    app.set_host(windowless);
    EXPECT_EQ(err("set_theme", {{"theme", "light"}}), "main window not found");
    EXPECT_EQ(announced.size(), 2u);
}

TEST_F(AppearanceTest, PresetsAreSoftDeleted) {
    auto first = ok("theme_save_preset", {{"name", "One"}, {"tokensJson", "{}"}});
    auto second = ok("theme_save_preset", {{"name", "Two"}, {"tokensJson", "{}"}});
    EXPECT_TRUE(first["lastUsedAt"].is_null());
    EXPECT_EQ(first["isDeleted"], false);
    auto list = ok("theme_list_user_presets");
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]["id"], second["id"]) << "newest first";
    // Deleting twice succeeds, and the row stays in the table. That is why the save below finds it
    // and answers with its unchanged contents, while an id that never existed is an error.
    ok("theme_delete_preset", {{"id", first["id"]}});
    ok("theme_delete_preset", {{"id", first["id"]}});
    auto kept = ok("theme_save_preset", {{"id", first["id"]}, {"name", "Renamed"}, {"tokensJson", "[]"}});
    EXPECT_EQ(kept["name"], "One") << "a deleted preset is not changed";
    EXPECT_EQ(kept["isDeleted"], true);
    EXPECT_EQ(ok("theme_list_user_presets").size(), 1u);
    EXPECT_EQ(err("theme_save_preset", {{"id", "nope"}, {"name", "x"}, {"tokensJson", ""}}), "Query returned no rows");
}

TEST_F(AppearanceTest, ThemeFilesRoundTrip) {
    struct Case {
        const char* chosen;
        const char* written;
    };
    // A chosen name ending in ".json" is kept; another gets the full suffix. The comparison is by
    // case, so "OCEAN.JSON" counts as having no known ending and is extended.
    const Case cases[] = {{"ocean", "ocean.quorlen-theme.json"}, {"ocean.json", "ocean.json"},
                          {"ocean.quorlen-theme.json", "ocean.quorlen-theme.json"}, {"OCEAN.JSON", "OCEAN.JSON.quorlen-theme.json"}};
    // Keys are out of order at several depths, and there are empty containers and a non-ASCII
    // letter. The export is expected to sort the keys at each depth, indent by two spaces and
    // leave the letter unescaped.
    const Json payload = Json::parse(R"({"name":"Océan","b":{"z":[1,{"y":2,"x":[]}],"a":{}},"a":0.5})");
    for (const auto& c : cases) {
        dialogs.next_path = (dir / c.chosen).string();
        // The command answers with the path it wrote, which can differ from the one the dialog
        // returned.
        EXPECT_EQ(ok("theme_export_file", {{"payload", payload}, {"suggestedName", "ocean"}}), (dir / c.written).string()) << c.chosen;
    }
    EXPECT_EQ(dialogs.last_suggested, "ocean");
    EXPECT_EQ(dialogs.last_filters[0].name, "Quorlen Theme");
    const std::string text = slurp(dir / "ocean.json");
    EXPECT_EQ(text, "{\n  \"a\": 0.5,\n  \"b\": {\n    \"a\": {},\n    \"z\": [\n      1,\n      {\n        \"x\": [],\n"
                    "        \"y\": 2\n      }\n    ]\n  },\n  \"name\": \"Océan\"\n}");

    dialogs.next_path = (dir / "ocean.json").string();
    auto imported = ok("theme_import_file");
    EXPECT_EQ(imported["content"], text);
    EXPECT_EQ(Json::parse(imported["content"].get<std::string>()), sorted_json(payload)) << "what was exported reads back";

    dialogs.next_path = (dir / "null").string();
    ok("theme_export_file", {{"payload", nullptr}, {"suggestedName", "n"}});
    EXPECT_EQ(slurp(dir / "null.quorlen-theme.json"), "null");

    // Uses call, not ok, because some of these imports are expected to fail.
    auto import_of = [&](const std::string& bytes) {
        spit(dir / "in.json", bytes);
        dialogs.next_path = (dir / "in.json").string();
        return call("theme_import_file");
    };
    // The limit is inclusive: 1048576 bytes pass and one more is refused. The import checks size
    // and encoding but not that the text is JSON, so a run of letters is accepted, invalid UTF-8
    // is not, and a byte order mark is handed back as part of the content.
    EXPECT_EQ(import_of(std::string(1024 * 1024, 'a')).value()["content"].get<std::string>().size(), 1024u * 1024);
    EXPECT_EQ(import_of(std::string(1024 * 1024 + 1, 'a')).error(), "File is too large to be a theme. Themes are typically under 10 KB.");
    EXPECT_FALSE(import_of("\xff\xfe bad"));
    EXPECT_EQ(import_of("\xEF\xBB\xBFnot json").value()["content"], "\xEF\xBB\xBFnot json");
    dialogs.next_path.reset();
    EXPECT_TRUE(ok("theme_import_file").is_null());
    EXPECT_TRUE(ok("theme_export_file", {{"payload", 1}, {"suggestedName", "x"}}).is_null());
}

TEST(Palette, MedianCutSplitsAndAverages) {
    using appearance::Rgb;
    // Depth 0 means no split, just one average, rounded down: (100 + 101) / 2 gives 100, which is
    // 64 in hexadecimal.
    EXPECT_EQ(appearance::colour_text(appearance::median_cut_palette({{100, 100, 100}, {101, 101, 101}}, 0)[0]), "#646464");
    EXPECT_EQ(appearance::colour_text({10, 123, 255}), "#0a7bff");
    // Equal ranges split by red; green and blue tied above red split by green.
    auto by_red = appearance::median_cut_palette({{9, 0, 9}, {0, 9, 0}}, 1);
    EXPECT_EQ(by_red, (std::vector<Rgb>{{0, 9, 0}, {9, 0, 9}}));
    auto by_green = appearance::median_cut_palette({{0, 9, 0}, {0, 0, 9}}, 1);
    EXPECT_EQ(by_green, (std::vector<Rgb>{{0, 0, 9}, {0, 9, 0}}));
    std::vector<Rgb> five{{200, 10, 10}, {10, 200, 10}, {10, 10, 200}, {100, 100, 100}, {50, 60, 70}};
    // Depth 3 allows eight boxes, but five pixels give five colours, since a box of one pixel is
    // not split further. All ranges are 190 at first, so red decides and the lower two of five go
    // left. That pair has equal reds and splits by green, which puts {10, 10, 200} first.
    auto palette = appearance::median_cut_palette(five, 3);
    EXPECT_EQ(palette, (std::vector<Rgb>{{10, 10, 200}, {10, 200, 10}, {50, 60, 70}, {100, 100, 100}, {200, 10, 10}}));
}

TEST(Palette, FitKeepsTheAspectRatio) {
    struct Case {
        int w, h, fw, fh;
    };
    // The longer side becomes 150, in both directions: 300x100 is halved and 10x10 is enlarged.
    // For 1000x1 the height would be 0.15, and it is held at 1.
    for (auto c : {Case{150, 150, 150, 150}, Case{300, 100, 150, 50}, Case{10, 10, 150, 150}, Case{1000, 1, 150, 1}, Case{30, 10, 150, 50}}) {
        appearance::Image image{c.w, c.h, std::vector<std::uint8_t>(static_cast<size_t>(c.w * c.h) * 4, 200)};
        auto fitted = appearance::fit_for_palette(image);
        EXPECT_EQ(std::pair(fitted.width, fitted.height), std::pair(c.fw, c.fh)) << c.w << "x" << c.h;
    }
    appearance::Image two{2, 1, {255, 0, 0, 255, 0, 0, 255, 255}};
    auto grown = appearance::fit_for_palette(two);
    EXPECT_EQ(grown.rgba[0], 255) << "the left half copies the left pixel";
    // Column 149 is the last one of the first row, and the offset 2 is its blue byte.
    EXPECT_EQ(grown.rgba[(149) * 4 + 2], 255) << "the right half copies the right pixel";
}

TEST_F(AppearanceTest, PaletteFromGeneratedPictures) {
    auto palette = [&](const fs::path& p) {
        dialogs.next_path = p.string();
        return call("theme_extract_palette_from_image");
    };
    // At 150x150 the fitting step keeps the size, so each pixel set below counts once. The
    // transparent background is dropped.
    Pixels thresholds(150, 150, {0, 0, 0, 0});
    thresholds.set(0, 0, {100, 100, 100, 127});  // too transparent
    thresholds.set(1, 0, {20, 20, 20, 128});     // sum 60: kept
    thresholds.set(2, 0, {20, 20, 19, 255});     // sum 59: dropped
    thresholds.set(3, 0, {236, 236, 235, 255});  // sum 707: kept
    thresholds.set(4, 0, {236, 236, 236, 255});  // sum 708: dropped
    thresholds.set(5, 0, {200, 0, 0, 255});
    thresholds.set(6, 0, {0, 0, 200, 255});
    thresholds.png(dir / "PHOTO.PNG");
    // Four pixels remain. Red and green both range over 236, so the first split is by red: {0, 0,
    // 200} and {20, 20, 20} go left. Their widest range is blue, which puts #141414 first. The
    // right pair splits by green. The upper-case file ending is accepted as well.
    EXPECT_EQ(palette(dir / "PHOTO.PNG").value(), Json::parse(R"(["#141414","#0000c8","#c80000","#ececeb"])"));

    Pixels single(40, 20, {30, 120, 200, 255});
    single.webp(dir / "one.webp");
    // The picture is enlarged to 150x75, so there are enough equal pixels for three rounds of
    // halving. Equal boxes are not merged, hence eight entries.
    EXPECT_EQ(palette(dir / "one.webp").value(), Json(std::vector<std::string>(8, "#1e78c8"))) << "one colour gives eight";
    Pixels black(8, 8, {0, 0, 0, 255});
    black.png(dir / "black.png");
    // A picture with no usable pixel answers an empty list, not an error.
    EXPECT_EQ(palette(dir / "black.png").value(), Json::array());

    // 25700 is 100 * 257 and 51400 is 200 * 257, so the samples become 100 and 200, or 64 and c8
    // in hexadecimal. Enlarging gives each half of the pixels, the first split falls between them,
    // and two more rounds make four entries of each.
    spit(dir / "grey16.png", png_16bit_grey({25700, 51400}));
    EXPECT_EQ(palette(dir / "grey16.png").value(),
              Json::parse(R"(["#646464","#646464","#646464","#646464","#c8c8c8","#c8c8c8","#c8c8c8","#c8c8c8"])"))
        << "16-bit samples become (v + 128) / 257";
    spit(dir / "red.GIF", kRedGif);
    EXPECT_EQ(palette(dir / "red.GIF").value(), Json(std::vector<std::string>(8, "#ff0000")));

    single.jpeg(dir / "really_a.jpg");
    // The file's ending chooses the decoder, so JPEG bytes under a .png name fail, although the
    // same bytes open as .jpg below.
    fs::copy_file(dir / "really_a.jpg", dir / "named.png");
    auto wrong = palette(dir / "named.png");
    ASSERT_FALSE(wrong);
    // Finding the prefix at position 0 tests how the message starts; the rest depends on the cause
    // and is left open.
    EXPECT_EQ(wrong.error().rfind("Failed to open image: ", 0), 0u);
    EXPECT_EQ(palette(dir / "really_a.jpg").value().size(), 8u);
    EXPECT_EQ(palette(dir / "missing.gif").error().rfind("Failed to open image: ", 0), 0u);
    spit(dir / "x.bmp", "BM");
    EXPECT_EQ(palette(dir / "x.bmp").error().rfind("Failed to open image: ", 0), 0u);
    dialogs.next_path.reset();
    EXPECT_TRUE(ok("theme_extract_palette_from_image").is_null()) << "a cancelled dialog";
    EXPECT_EQ(dialogs.last_filters[0].extensions, (std::vector<std::string>{"png", "jpg", "jpeg", "gif", "webp"}));
}

TEST_F(AppearanceTest, TruncatedPicturesAnswerAnErrorNotACrash) {
    Pixels picture(64, 48, {90, 140, 30, 255});
    // The row wraps at the height, so column 50 is drawn in row 2. The blue value reaches 63 * 3 =
    // 189 and fits a byte.
    for (int i = 0; i < 64; ++i) picture.set(i, i % 48, {250, 10, static_cast<std::uint8_t>(i * 3), 255});
    picture.png(dir / "a.png");
    picture.jpeg(dir / "a.jpg");
    picture.webp(dir / "a.webp");
    for (const char* name : {"a.png", "a.jpg", "a.webp"}) {
        const std::string whole = slurp(dir / name);
        // The cuts run from an empty file through the first bytes and the middle to one that lacks
        // just the last 9 bytes. The file must be at least 9 bytes long for that subtraction.
        for (size_t keep : {size_t{0}, size_t{3}, size_t{12}, size_t{40}, whole.size() / 3, whole.size() / 2, whole.size() - 9}) {
            const fs::path cut = dir / ("cut_" + std::to_string(keep) + "_" + name);
            spit(cut, std::string_view(whole).substr(0, keep));
            dialogs.next_path = cut.string();
            auto r = call("theme_extract_palette_from_image");
            // A decoder may still produce a picture when little is missing, so success is accepted
            // too. If there is an error, it must have the usual form.
            if (!r) {
                EXPECT_EQ(r.error().rfind("Failed to open image: ", 0), 0u) << name << " cut at " << keep;
            }
        }
    }
}

TEST(Fonts, SignatureTable) {
    struct Case {
        std::string head;
        std::optional<std::string> format;
    };
    // The length is given because the first signature begins with a zero byte, which would
    // otherwise end the string at once.
    const Case cases[] = {{std::string("\x00\x01\x00\x00", 4), "ttf"}, {"true", "ttf"},    {"typ1", "ttf"},
                          {"OTTO", "otf"},  {"wOFF", "woff"},  {"wOF2", "woff2"},  {"%PDF-1.7", std::nullopt},
                          {"wOF", std::nullopt}, {"otto", std::nullopt}};
    // The added text makes each input at least four bytes long: "wOF" is tested here as "wOFr", a
    // wrong signature. The short input has its own check below.
    for (const auto& c : cases) EXPECT_EQ(appearance::font_format_of(c.head + "rest"), c.format) << c.head;
    EXPECT_EQ(appearance::font_format_of("wOF"), std::nullopt) << "under four bytes";
}

TEST_F(AppearanceTest, FontsUploadListReadAndDelete) {
    auto pick = [&](const std::string& name, const std::string& bytes) {
        spit(dir / name, bytes);
        dialogs.next_path = (dir / name).string();
    };
    // Uploads whatever file was picked last, so calls without a new pick send the same bytes under
    // another name.
    auto upload = [&](const std::string& display, std::int64_t weight = 400, const std::string& style = "normal") {
        return call("font_upload_file", {{"meta", {{"displayName", display}, {"weight", weight}, {"style", style}}}});
    };
    const std::string ttf = std::string("\x00\x01\x00\x00", 4) + "glyphs";

    pick("font.otf", ttf);
    auto inter = upload("  Inter  ").value();
    EXPECT_EQ(inter["displayName"], "Inter");
    EXPECT_EQ(inter["familyName"], "Inter");
    EXPECT_EQ(inter["format"], "ttf") << "the bytes decide, not the name";
    // A five-character prefix and a 36-character UUID.
    EXPECT_EQ(inter["id"].get<std::string>().size(), 41u);
    EXPECT_TRUE(inter["filePath"].get<std::string>().ends_with(".ttf"));
    EXPECT_EQ(dialogs.last_filters[0].extensions, (std::vector<std::string>{"woff2", "woff", "ttf", "otf"}));

    // Family names are compared without regard to case, so the three spellings count as one name,
    // while each keeps its own spelling before the number.
    EXPECT_EQ(upload("inter").value()["familyName"], "inter (2)");
    EXPECT_EQ(upload("INTER").value()["familyName"], "INTER (3)");
    // Quotes are left out of a family name. Nothing remains here, so the name is built from the
    // first eight characters after the id's prefix.
    auto untitled = upload("\"\"").value();
    EXPECT_EQ(untitled["familyName"], "UntitledFont-" + untitled["id"].get<std::string>().substr(5, 8));

    struct Bad {
        std::string display;
        std::int64_t weight;
        std::string style;
        std::string error;
    };
    // The weight limits are inclusive, so 99 and 901 are the nearest refused values. The style is
    // matched by case.
    const Bad bad[] = {{"   ", 400, "normal", "display_name must not be empty."},
                       {"A", 99, "normal", "weight must be between 100 and 900, got 99."},
                       {"A", 901, "normal", "weight must be between 100 and 900, got 901."},
                       {"A", -5, "normal", "weight must be between 100 and 900, got -5."},
                       {"A", 400, "Italic", "style must be 'normal', 'italic', or 'oblique', got 'Italic'."}};
    for (const auto& b : bad) EXPECT_EQ(upload(b.display, b.weight, b.style).error(), b.error) << b.error;
    // A fractional weight already fails when the argument is read, so the error names the argument
    // and not the range.
    EXPECT_NE(err("font_upload_file", {{"meta", {{"displayName", "A"}, {"weight", 400.5}, {"style", "normal"}}}}).find("`meta`"),
              std::string::npos);

    const std::string unknown = "File is not a recognized font format (expected WOFF2, WOFF, TTF, or OTF).";
    pick("short.ttf", "wOF");
    EXPECT_EQ(upload("A").error(), unknown);
    pick("doc.ttf", "%PDF-1.7 ...");
    EXPECT_EQ(upload("A").error(), unknown);
    // The signature takes 4 bytes, so the filler of kMaxFontBytes - 4 reaches the limit exactly
    // and the one with - 3 exceeds it by one byte.
    pick("huge.woff2", "wOF2" + std::string(appearance::kMaxFontBytes - 4, '\0'));
    EXPECT_TRUE(upload("Exactly ten").has_value()) << "10 MiB exactly is accepted";
    pick("huger.woff2", "wOF2" + std::string(appearance::kMaxFontBytes - 3, '\0'));
    EXPECT_EQ(upload("Too big").error(), "Font file is too large (max 10 MB).");
    dialogs.next_path.reset();
    EXPECT_TRUE(upload("Cancelled").value().is_null());

    auto list = ok("font_list");
    // The three spellings of Inter, the untitled font and the one of exactly the maximum size;
    // refused and cancelled uploads leave no row.
    ASSERT_EQ(list.size(), 5u);
    EXPECT_EQ(list[0]["id"], inter["id"]) << "oldest first";
    // The bytes are answered as an array of numbers. Those of this sample are all below 128, so
    // converting from char to int cannot make them negative.
    EXPECT_EQ(ok("font_read_bytes", {{"id", inter["id"]}}), Json(std::vector<int>(ttf.begin(), ttf.end())));
    EXPECT_EQ(err("font_read_bytes", {{"id", "font-none"}}), "Font not found");
    EXPECT_EQ(err("font_delete", {{"id", "font-none"}}), "Font not found");

    ok("font_delete", {{"id", inter["id"]}});
    EXPECT_FALSE(fs::exists(inter["filePath"].get<std::string>()));
    pick("again.ttf", ttf);
    EXPECT_EQ(upload("Inter").value()["familyName"], "Inter") << "a deleted font frees its family name";

    // With the file gone but the row still there, reading fails, while deleting still succeeds and
    // just logs the missing file.
    fs::remove(untitled["filePath"].get<std::string>());
    EXPECT_EQ(err("font_read_bytes", {{"id", untitled["id"]}}).rfind("Could not read font file from disk: ", 0), 0u);
    // Cleared first, so that a matching line can come from this deletion alone.
    log::clear_recent_lines();
    ok("font_delete", {{"id", untitled["id"]}});
    bool logged = false;
    for (const auto& line : log::recent_lines()) logged = logged || line.find("[fonts] Could not delete font file at") != std::string::npos;
    EXPECT_TRUE(logged);

    // The second font still exists, so its path leads to the directory where uploads are stored.
    const auto stored_before = std::distance(fs::directory_iterator(fs::path(list[1]["filePath"].get<std::string>()).parent_path()), {});
    // Poisoning makes later database access fail with kPoisonedLock, so this has to be the last
    // part of the test.
    db_.lock().poison();
    pick("late.ttf", ttf);
    EXPECT_EQ(upload("Late").error(), kPoisonedLock);
    EXPECT_EQ(std::distance(fs::directory_iterator(fs::path(list[1]["filePath"].get<std::string>()).parent_path()), {}), stored_before)
        << "the copy written before the row is removed again";
}

}  // namespace
