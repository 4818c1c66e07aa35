// Uploaded fonts: one row of custom_fonts and one file in the fonts folder per font.
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <fstream>
#include <set>
#include <system_error>

#include "appearance/appearance.h"
#include "core/fs.h"
#include "core/log.h"
#include "core/time.h"
#include "core/utf8.h"
#include "core/uuid.h"
#include "db/db_state.h"
#include "db/row_fields.h"
#include "lib/command.h"
#include "platform/paths.h"

namespace quorlen::appearance {
namespace {

// Keeps each uploaded font as a file in the fonts folder plus a row in custom_fonts, and answers
// the commands that upload, list, read and delete them. An upload checks the chosen file and its
// metadata, writes the file, then inserts the row, which may change the family name; if the insert
// fails, the file is removed again. The path in the row is the link by which reading and deleting
// find the file. The database lock is held for the queries but not while font files are read,
// written or removed.
struct FontUploadMeta {
    std::string displayName;
    std::int64_t weight = 0;
    std::string style;
};

// One row of custom_fonts, in column order.
struct CustomFont {
    // font_upload_file fills this struct by position, so reordering members must be matched there;
    // two swapped strings would still compile.
    std::string id, displayName, familyName, filePath;
    std::int64_t fileSizeBytes = 0;
    std::string format;
    std::int64_t weight = 0;
    std::string style, createdAt;
};

}  // namespace
}  // namespace quorlen::appearance

// The specialisation has to stand outside the unnamed namespace and before the first
// read_argument<FontUploadMeta>. It gives only the keys and members; the ranges of weight and
// style are checked in font_upload_file.
template <>
struct quorlen::fields::Record<quorlen::appearance::FontUploadMeta> {
    using R = quorlen::appearance::FontUploadMeta;
    // The name as the argument errors have always spelt it ("... expected struct struct FontUploadMeta").
    static constexpr const char* name = "struct FontUploadMeta";
    static constexpr auto list = std::tuple{
        required("displayName", &R::displayName), required("weight", &R::weight), required("style", &R::style)};
};

// These keys form the JSON object that font_upload_file returns and that font_list returns for
// each row.
template <>
struct quorlen::fields::Record<quorlen::appearance::CustomFont> {
    using R = quorlen::appearance::CustomFont;
    static constexpr const char* name = "CustomFont";
    static constexpr auto list = std::tuple{
        required("id", &R::id), required("displayName", &R::displayName), required("familyName", &R::familyName),
        required("filePath", &R::filePath), required("fileSizeBytes", &R::fileSizeBytes),
        required("format", &R::format), required("weight", &R::weight), required("style", &R::style),
        required("createdAt", &R::createdAt)};
};

namespace quorlen::appearance {
namespace {

// Used only to compare names, so the result is not stored. The root locale keeps the comparison
// independent of the user's language: under Turkish rules "INTER" would get a dotless i and no
// longer match "inter".
std::string lower(const std::string& text) {
    std::string out;
    icu::UnicodeString::fromUTF8(text).toLower(icu::Locale::getRoot()).toUTF8String(out);
    return out;
}

// Quotes and control characters would break the CSS family name the front end declares.
std::string family_from(const std::string& trimmed) {
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(trimmed), kept;
    // Steps by code point, not by UTF-16 unit, so a character outside the basic plane is kept
    // whole.
    for (int32_t i = 0; i < u.length(); i = u.moveIndex32(i, 1)) {
        UChar32 c = u.char32At(i);
        if (c == 0x22 || c <= 0x1F || (c >= 0x7F && c <= 0x9F)) continue;
        kept.append(c);
    }
    std::string out;
    kept.toUTF8String(out);
    // Trimmed again because dropping a quote can expose a space: a name typed as " Inter " with
    // its quotes becomes Inter. The result is empty if nothing else was left, which the caller
    // must handle.
    return std::string(trim_unicode_white_space(out));
}

// Creates the folder when it is missing, so the first upload needs no earlier setup.
Result<std::filesystem::path> fonts_dir() {
    auto app_data = platform::app_data_dir();
    if (!app_data) return fail("Cannot resolve app data dir: " + app_data.error());
    auto dir = *app_data / "fonts";
    std::error_code ec;
    if (!std::filesystem::exists(dir, ec)) {
        std::filesystem::create_directories(dir, ec);
        if (ec) return fail("Cannot create fonts dir: " + ec.message());
    }
    return dir;
}

// The connection is released on return, so the caller reads the file without holding the lock. A
// failed query and an id with no stored path give the same error.
Result<std::string> file_path_of(db::DbState& state, const std::string& id) {
    auto conn = QTRY(state.conn.lock());
    auto path = conn->query_text("SELECT file_path FROM custom_fonts WHERE id = ?1", id);
    if (!path || !*path) return fail("Font not found");
    return **path;
}

// The family name made unique without regard to case, and the row, under one hold of the lock
// so that two uploads cannot take the same name.
Status insert_custom_font(db::DbState& state, CustomFont& font) {
    // Held until the function returns, so the names read below are still the full set when the row
    // goes in.
    auto conn = QTRY(state.conn.lock());
    std::set<std::string> taken;
    {
        auto stmt = QTRY(conn->prepare("SELECT family_name FROM custom_fonts"));
        while (QTRY(stmt.step())) taken.insert(lower(stmt.get_text(0)));
    }
    const std::string family = font.familyName;
    // Counts up from 2 until the name is free: with "inter" and "Inter (2)" stored, a new "Inter"
    // becomes "Inter (3)". The suffix is added to the original name each time, and the caller sees
    // the final one through the reference.
    for (int n = 2; taken.count(lower(font.familyName)); ++n) font.familyName = family + " (" + std::to_string(n) + ")";
    return db::with_transaction(*conn, [&](db::Connection& c) -> Status {
        QCHECK(c.execute("INSERT INTO custom_fonts (id, display_name, family_name, file_path, file_size_bytes, format, weight, "
                         "style, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
                         font.id, font.displayName, font.familyName, font.filePath, font.fileSizeBytes, font.format,
                         font.weight, font.style, font.createdAt));
        return {};
    });
}

}  // namespace

std::optional<std::string> font_format_of(std::string_view bytes) {
    if (bytes.size() < 4) return std::nullopt;
    const std::string_view head = bytes.substr(0, 4);
    // The explicit length is needed because the first byte is zero; without it the view would be
    // empty and match no head.
    if (head == std::string_view("\x00\x01\x00\x00", 4) || head == "true" || head == "typ1") return "ttf";
    if (head == "OTTO") return "otf";
    if (head == "wOFF") return "woff";
    if (head == "wOF2") return "woff2";
    return std::nullopt;
}

void register_font_commands(lib::CommandRegistry& registry) {
    registry.sync("font_upload_file", [](lib::Invocation& inv) -> Result<Json> {
        auto& state = inv.state<db::DbState>("state");
        auto meta = fields::read_argument<FontUploadMeta>(inv.arg<Json>("meta"));
        if (!meta) throw lib::ArgumentError("invalid args `meta` for command `font_upload_file`: " + meta.error());
        static const std::vector<lib::HostServices::FileFilter> kFonts{{"Font file", {"woff2", "woff", "ttf", "otf"}}};
        auto chosen = QTRY(inv.app().host().pick_file("", kFonts));
        // Closing the picker without a choice answers null and is not an error.
        if (!chosen) return Json(nullptr);
        std::error_code ec;
        auto size = std::filesystem::file_size(*chosen, ec);
        if (ec) return fail("Cannot read file metadata: " + ec.message());
        // Checked before reading, so a huge file is not loaded into memory first. A file of
        // exactly 10,485,760 bytes is accepted.
        if (size > kMaxFontBytes) return fail("Font file is too large (max 10 MB).");
        auto bytes = read_file(*chosen);
        if (!bytes) return fail("Cannot read font file: " + bytes.error());
        // The file may have grown since its size was read: the limit holds for what was read.
        if (bytes->size() > kMaxFontBytes) return fail("Font file is too large (max 10 MB).");
        // The type comes from the content; the file's own extension plays no part from here on.
        auto format = font_format_of(*bytes);
        if (!format) return fail("File is not a recognized font format (expected WOFF2, WOFF, TTF, or OTF).");
        const std::string display(trim_unicode_white_space(meta->displayName));
        if (display.empty()) return fail("display_name must not be empty.");
        // Both ends are allowed, and so are values between the hundreds, such as 450.
        if (meta->weight < 100 || meta->weight > 900) return fail(fmt::format("weight must be between 100 and 900, got {}.", meta->weight));
        if (meta->style != "normal" && meta->style != "italic" && meta->style != "oblique")
            return fail("style must be 'normal', 'italic', or 'oblique', got '" + meta->style + "'.");
        const std::string id = "font-" + uuid_v7();
        std::string family = family_from(display);
        // A name made only of quotes or control characters leaves no family. The prefix "font-" is
        // five characters long, so this takes the first eight of the UUID. Those come from its
        // time, so two such uploads close together can match; insert_custom_font then numbers the
        // second.
        if (family.empty()) family = "UntitledFont-" + id.substr(5, 8);
        const std::string created = now_rfc3339();
        auto dir = QTRY(fonts_dir());
        // Named by the id and the detected format, so equal display names cannot collide and an
        // OpenType file chosen as x.ttf is stored as .otf.
        const auto stored = dir / (id + "." + *format);
        {
            std::ofstream out(stored, std::ios::binary | std::ios::trunc);
            // The flush pushes buffered bytes out here, so that a full disk is reported instead of
            // being lost when the stream is destroyed.
            if (!out || !out.write(bytes->data(), static_cast<std::streamsize>(bytes->size())) || !out.flush()) {
                // Read before close and remove, either of which may change errno.
                std::string why = std::error_code(errno, std::generic_category()).message();
                out.close();
                std::filesystem::remove(stored, ec);
                return fail("Could not save font file: " + why);
            }
        }
        CustomFont font{id,      display,      family,      stored.string(), static_cast<std::int64_t>(bytes->size()),
                        *format, meta->weight, meta->style, created};
        if (auto inserted = insert_custom_font(state, font); !inserted) {
            std::filesystem::remove(stored, ec);
            return fail(inserted.error());
        }
        // Built after the insert, so the answer carries the numbered family name if one was
        // needed.
        return fields::Codec<CustomFont>::to_json(font);
    });

    registry.sync("font_list", [](lib::Invocation& inv) -> Result<Json> {
        auto conn = QTRY(inv.state<db::DbState>("state").conn.lock());
        auto stmt = QTRY(conn->prepare("SELECT id, display_name, family_name, file_path, file_size_bytes, format, weight, style, "
                                       "created_at FROM custom_fonts ORDER BY created_at ASC"));
        Json out = Json::array();
        while (QTRY(stmt.step()))
            out.push_back(fields::Codec<CustomFont>::to_json(*db::rows::read<CustomFont, db::rows::Loose>(stmt)));
        return out;
    });

    registry.sync("font_read_bytes", [](lib::Invocation& inv) -> Result<Json> {
        auto& state = inv.state<db::DbState>("state");
        auto path = QTRY(file_path_of(state, inv.arg<std::string>("id")));
        auto bytes = read_file(path);
        if (!bytes)
            return fail("Could not read font file from disk: " + bytes.error() +
                        ". The file may have been moved or deleted outside the app.");
        Json out = Json::array();
        // Unsigned, so that each byte becomes a number from 0 to 255; a signed char would turn
        // 0xFF into -1. The bytes "wOF2" come out as 119, 79, 70, 50.
        for (unsigned char b : *bytes) out.push_back(static_cast<int>(b));
        return out;
    });

    registry.sync("font_delete", [](lib::Invocation& inv) -> Result<Json> {
        auto& state = inv.state<db::DbState>("state");
        auto id = inv.arg<std::string>("id");
        std::string path;
        {
            // The path must be read before the delete, since the row is where it is kept. The
            // scope ends the lock before the file is touched.
            auto conn = QTRY(state.conn.lock());
            auto found = conn->query_text("SELECT file_path FROM custom_fonts WHERE id = ?1", id);
            if (!found || !*found) return fail("Font not found");
            path = **found;
            QCHECK(db::with_transaction(*conn, [&](db::Connection& c) -> Status {
                QCHECK(c.execute("DELETE FROM custom_fonts WHERE id = ?1", id));
                return {};
            }));
        }
        std::error_code ec;
        // The row is already gone, so a failure here is logged and the command still succeeds.
        // remove returns false without an error code when the file did not exist, hence the text
        // supplied below.
        if (!std::filesystem::remove(path, ec) || ec) {
            std::string why = ec ? ec.message() : "No such file or directory";
            log::error(kFontsLogTarget, "[fonts] Could not delete font file at {}: {}", path, why);
        }
        return Json(nullptr);
    });
}

// Declared here because the shared header offers only register_commands; their definitions need
// external linkage, so they cannot move into an unnamed namespace.
void register_theme_commands(lib::CommandRegistry& registry);
void register_palette_commands(lib::CommandRegistry& registry);

void register_commands(lib::CommandRegistry& registry) {
    register_theme_commands(registry);
    register_palette_commands(registry);
    register_font_commands(registry);
}

}  // namespace quorlen::appearance
