// A palette from a picture: decode, fit into 150 x 150, keep the usable pixels, median cut.
#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_STATIC
#define STBI_ONLY_PNG
#define STBI_ONLY_JPEG
#define STBI_ONLY_GIF
#include <stb/stb_image.h>
#include <webp/decode.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <system_error>

#include "appearance/appearance.h"
#include "core/fs.h"
#include "lib/command.h"

namespace quorlen::appearance {
namespace {

// Turns a picture file into at most eight colour texts. extract_palette runs the steps in order:
// decode the file, shrink or grow it to fit 150 x 150, drop transparent, very dark and very light
// pixels, then split the rest into boxes and average each one. Decoded pixels stay in the
// decoder's own layout and buffer until the fit, which converts just the pixels it picks. The
// registered command puts a file picker in front of this.
enum class Format { Png, Jpeg, Gif, Webp };

std::optional<Format> format_by_extension(const std::filesystem::path& path) {
    std::string ext = path.extension().string();
    // The cast to unsigned char matters: tolower is undefined for a negative char, which a
    // non-ASCII extension can hold.
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (ext == ".png") return Format::Png;
    if (ext == ".jpg" || ext == ".jpeg") return Format::Jpeg;
    if (ext == ".gif") return Format::Gif;
    if (ext == ".webp") return Format::Webp;
    return std::nullopt;
}

// The extension picks the decoder, and the content must be what it names: a JPEG called .png is
// refused rather than decoded by whatever recognises it.
bool magic_matches(Format format, std::string_view bytes) {
    switch (format) {
        case Format::Png: return bytes.starts_with("\x89PNG\r\n\x1a\n");
        case Format::Jpeg: return bytes.starts_with("\xFF\xD8\xFF");
        case Format::Gif: return bytes.starts_with("GIF87a") || bytes.starts_with("GIF89a");
        // Bytes 4 to 7 hold the RIFF length, so they are skipped. The size test must come first,
        // because substr throws when the start lies past the end.
        case Format::Webp: return bytes.size() >= 12 && bytes.starts_with("RIFF") && bytes.substr(8, 4) == "WEBP";
    }
    return false;
}

// Indexed by the value of Format, so both must keep the same order or errors would name the wrong
// format.
constexpr const char* kFormatNames[] = {"PNG", "JPEG", "GIF", "WebP"};

// One pixel of any decoded layout as 8-bit RGBA.
void to_rgba(const DecodedImage& image, const std::uint8_t* p, std::uint8_t* o) {
    auto sample = [&](int i) -> std::uint8_t {
        if (image.sample_bytes == 2) {
            std::uint16_t v;
            std::memcpy(&v, p + i * 2, 2);
            // Scales 0..65535 to 0..255, as 65535 / 255 is 257; adding 128 rounds to the nearest
            // value. So 128 gives 0, 129 gives 1 and 65535 gives 255.
            return static_cast<std::uint8_t>((static_cast<unsigned>(v) + 128) / 257);
        }
        return p[i];
    };
    if (image.channels <= 2) {
        o[0] = o[1] = o[2] = sample(0);
        // A layout without alpha counts as opaque, otherwise palette_sample would drop its pixels.
        o[3] = image.channels == 2 ? sample(1) : 255;
    } else {
        o[0] = sample(0);
        o[1] = sample(1);
        o[2] = sample(2);
        o[3] = image.channels == 4 ? sample(3) : 255;
    }
}

Result<DecodedImage> decode_stb(std::string_view bytes, Format format) {
    const auto* data = reinterpret_cast<const stbi_uc*>(bytes.data());
    const int length = static_cast<int>(bytes.size());
    DecodedImage image;
    void* pixels = nullptr;
    if (format == Format::Png && stbi_is_16_bit_from_memory(data, length)) {
        // The final 0 asks for the file's own channel count, which is what image.channels then
        // holds; to_rgba relies on the two agreeing.
        pixels = stbi_load_16_from_memory(data, length, &image.width, &image.height, &image.channels, 0);
        image.sample_bytes = 2;
    } else {
        pixels = stbi_load_from_memory(data, length, &image.width, &image.height, &image.channels, 0);
    }
    if (!pixels) return fail(std::string(stbi_failure_reason() ? stbi_failure_reason() : "cannot decode"));
    // The buffer is freed with the last copy of the image, and by the library that allocated it;
    // decode_webp needs a different release function for the same reason.
    image.pixels = std::shared_ptr<const std::uint8_t>(static_cast<const std::uint8_t*>(pixels),
                                                       [](const std::uint8_t* p) { stbi_image_free(const_cast<std::uint8_t*>(p)); });
    return image;
}

Result<DecodedImage> decode_webp(std::string_view bytes) {
    // The defaults of four channels and one byte per sample already describe what WebPDecodeRGBA
    // returns.
    DecodedImage image;
    std::uint8_t* pixels = WebPDecodeRGBA(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), &image.width, &image.height);
    if (!pixels) return fail("invalid WebP data");
    image.pixels = std::shared_ptr<const std::uint8_t>(pixels, [](const std::uint8_t* p) { WebPFree(const_cast<std::uint8_t*>(p)); });
    return image;
}

// Splits the pixels at the median of their widest channel and recurses on both halves, until depth
// runs out or a box has fewer than two pixels; each final box gives its average. Depth 3 gives up
// to eight colours, but three pixels give only three.
std::vector<Rgb> cut(const Rgb* begin, size_t n, std::uint8_t depth) {
    if (n < 2 || depth == 0) {
        // Only an empty sample from the caller gets here, since a box of two or more always splits
        // into two non-empty halves.
        if (n == 0) return {Rgb{0, 0, 0}};
        std::uint64_t sum[3] = {0, 0, 0};
        for (size_t i = 0; i < n; ++i)
            for (int c = 0; c < 3; ++c) sum[c] += begin[i][c];
        // The division rounds down: 10 and 13 average to 11.
        return {Rgb{static_cast<std::uint8_t>(sum[0] / n), static_cast<std::uint8_t>(sum[1] / n),
                    static_cast<std::uint8_t>(sum[2] / n)}};
    }
    int lo[3] = {255, 255, 255}, hi[3] = {0, 0, 0};
    for (size_t i = 0; i < n; ++i)
        for (int c = 0; c < 3; ++c) {
            lo[c] = std::min<int>(lo[c], begin[i][c]);
            hi[c] = std::max<int>(hi[c], begin[i][c]);
        }
    const int range[3] = {hi[0] - lo[0], hi[1] - lo[1], hi[2] - lo[2]};
    // Ties go to red, then green: ranges 10, 40, 40 pick green.
    const int channel = range[0] >= range[1] && range[0] >= range[2] ? 0 : range[1] < range[2] ? 2 : 1;
    std::vector<Rgb> box(begin, begin + n);
    // A stable sort keeps equal values in their earlier order, so the same picture gives the same
    // palette whichever standard library is used.
    std::stable_sort(box.begin(), box.end(), [channel](const Rgb& a, const Rgb& b) { return a[channel] < b[channel]; });
    // With an odd count the upper half gets the extra pixel: five split into two and three.
    const size_t m = n / 2;
    auto lower = cut(box.data(), m, static_cast<std::uint8_t>(depth - 1));
    auto upper = cut(box.data() + m, n - m, static_cast<std::uint8_t>(depth - 1));
    lower.insert(lower.end(), upper.begin(), upper.end());
    return lower;
}

}  // namespace

Result<DecodedImage> decode_image(const std::filesystem::path& path) {
    auto format = format_by_extension(path);
    if (!format) return fail("The image format could not be determined from the file name " + path.filename().string());
    auto bytes = QTRY(read_file(path));
    // Checked before decoding, so stb never gets to choose a decoder for content that disagrees
    // with the extension.
    if (!magic_matches(*format, bytes))
        return fail(std::string("the file's content is not ") + kFormatNames[static_cast<int>(*format)]);
    auto image = *format == Format::Webp ? decode_webp(bytes) : decode_stb(bytes, *format);
    if (!image) return fail(kFormatNames[static_cast<int>(*format)] + std::string(" decoding failed: ") + image.error());
    if (image->width <= 0 || image->height <= 0) return fail("the image has no pixels");
    return image;
}

Image fit_for_palette(const DecodedImage& image) {
    constexpr int kSide = 150;
    int w = image.width, h = image.height;
    if (w != kSide || h != kSide) {
        // The smaller ratio makes both sides fit: 3000 x 2000 gives 0.05 and so 150 x 100, and 75
        // x 50 gives 2 and the same size.
        const double f = std::min(static_cast<double>(kSide) / image.width, static_cast<double>(kSide) / image.height);
        // At least one pixel is kept on each side: 3000 x 5 would otherwise round to a height of
        // 0.
        w = std::max(1, static_cast<int>(std::round(image.width * f)));
        h = std::max(1, static_cast<int>(std::round(image.height * f)));
    }
    const size_t pixel_bytes = static_cast<size_t>(image.channels) * static_cast<size_t>(image.sample_bytes);
    Image out{w, h, std::vector<std::uint8_t>(static_cast<size_t>(w) * static_cast<size_t>(h) * 4)};
    const float sx = static_cast<float>(image.width) / static_cast<float>(w);
    const float sy = static_cast<float>(image.height) / static_cast<float>(h);
    for (int y = 0; y < h; ++y) {
        // Samples at the centre of each target pixel: at a scale of 20, row 0 reads source row 10.
        // The min guards against float rounding running past the last row.
        const int src_y = std::min(image.height - 1, static_cast<int>((static_cast<float>(y) + 0.5f) * sy));
        for (int x = 0; x < w; ++x) {
            const int src_x = std::min(image.width - 1, static_cast<int>((static_cast<float>(x) + 0.5f) * sx));
            const auto* src = image.pixels.get() + (static_cast<size_t>(src_y) * static_cast<size_t>(image.width) + static_cast<size_t>(src_x)) * pixel_bytes;
            to_rgba(image, src, out.rgba.data() + (static_cast<size_t>(y) * static_cast<size_t>(w) + static_cast<size_t>(x)) * 4);
        }
    }
    return out;
}

// The picture must have positive sides and four bytes for each pixel, as neither is checked here.
Image fit_for_palette(const Image& image) {
    // A view of the caller's pixels: nothing is freed when it goes.
    DecodedImage view{image.width, image.height, 4, 1, std::shared_ptr<const std::uint8_t>(image.rgba.data(), [](const std::uint8_t*) {})};
    return fit_for_palette(view);
}

std::vector<Rgb> palette_sample(const Image& image) {
    std::vector<Rgb> sample;
    const size_t pixels = static_cast<size_t>(image.width) * static_cast<size_t>(image.height);
    sample.reserve(pixels);
    for (size_t i = 0; i < pixels; ++i) {
        const auto* p = image.rgba.data() + i * 4;
        const int sum = p[0] + p[1] + p[2];
        // Kept from half opacity up, and with a channel sum from 60 to 707: grey 20 (sum 60)
        // stays, grey 236 (sum 708) goes. A saturated colour such as pure blue, sum 255, stays.
        if (p[3] >= 128 && sum >= 60 && sum <= 707) sample.push_back(Rgb{p[0], p[1], p[2]});
    }
    return sample;
}

std::vector<Rgb> median_cut_palette(const std::vector<Rgb>& sample, std::uint8_t depth) {
    return cut(sample.data(), sample.size(), depth);
}

std::string colour_text(const Rgb& c) { return fmt::format("#{:02x}{:02x}{:02x}", c[0], c[1], c[2]); }

Result<std::vector<std::string>> extract_palette(const std::filesystem::path& path) {
    auto image = decode_image(path);
    if (!image) return fail("Failed to open image: " + image.error());
    auto sample = palette_sample(fit_for_palette(*image));
    std::vector<std::string> colours;
    // Without this, the cut would answer black for a picture with no usable pixels; the caller
    // gets an empty list instead.
    if (sample.empty()) return colours;
    // Equal colours are not merged, so a picture of one usable colour can return the same text
    // eight times.
    for (const auto& c : median_cut_palette(sample, 3)) colours.push_back(colour_text(c));
    return colours;
}

void register_palette_commands(lib::CommandRegistry& registry) {
    registry.sync("theme_extract_palette_from_image", [](lib::Invocation& inv) -> Result<Json> {
        static const std::vector<lib::HostServices::FileFilter> kImages{{"Images", {"png", "jpg", "jpeg", "gif", "webp"}}};
        auto chosen = QTRY(inv.app().host().pick_file("", kImages));
        // Null means no file was chosen, as distinct from the empty list for a picture without
        // usable colours.
        if (!chosen) return Json(nullptr);
        return Json(QTRY(extract_palette(*chosen)));
    });
}

}  // namespace quorlen::appearance
