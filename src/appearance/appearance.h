#pragma once
// The program's look: the window's light or dark appearance, custom themes and the active theme,
// theme presets and theme files, a palette taken from a picture, and uploaded fonts.
#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace quorlen::lib {
class CommandRegistry;
}

namespace quorlen::appearance {

inline constexpr const char* kFontsLogTarget = "quorlen_desktop_lib::fonts";

// ---- palette ----

using Rgb = std::array<std::uint8_t, 3>;

// A decoded picture as 8-bit RGBA, row by row from the top.
struct Image {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgba;
};

// A picture as its decoder gave it: grey, grey+alpha, RGB or RGBA, 8 or 16 bits per sample.
struct DecodedImage {
    int width = 0;
    int height = 0;
    int channels = 4;
    int sample_bytes = 1;
    std::shared_ptr<const std::uint8_t> pixels;
};

// Decodes PNG, JPEG, GIF (first frame) or WebP, the format chosen by the extension (any case);
// content in another format than the extension names is refused.
Result<DecodedImage> decode_image(const std::filesystem::path& path);
// Nearest-neighbour fit into 150 x 150, keeping the aspect ratio (smaller pictures grow), then
// 8-bit RGBA. Only the fitted pixels are converted, so a large picture costs its decode alone.
Image fit_for_palette(const DecodedImage& image);
Image fit_for_palette(const Image& image);
// The opaque pixels that are neither near black nor near white, in walk order.
std::vector<Rgb> palette_sample(const Image& image);
std::vector<Rgb> median_cut_palette(const std::vector<Rgb>& sample, std::uint8_t depth);
std::string colour_text(const Rgb& colour);
// Decode, fit, sample and cut: up to eight colour texts.
Result<std::vector<std::string>> extract_palette(const std::filesystem::path& path);

// ---- fonts ----

// "ttf", "otf", "woff" or "woff2" from the first four bytes; nullopt for anything else.
std::optional<std::string> font_format_of(std::string_view bytes);
inline constexpr std::uintmax_t kMaxFontBytes = 10u * 1024 * 1024;
inline constexpr std::uintmax_t kMaxThemeFileBytes = 1024u * 1024;

// ---- theme files ----

// The file text: keys sorted at every level, two-space indent, UTF-8 kept as is.
std::string theme_file_text(const Json& payload);
// The path a chosen save name is written to (the theme suffix added unless it ends in .json).
std::string theme_file_path(const std::string& chosen);

void register_commands(lib::CommandRegistry& registry);

}  // namespace quorlen::appearance
