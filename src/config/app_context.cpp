/*
 * Assembles the context a host starts from out of values fixed in the program. The icon pixels are
 * computed during compilation, the version text is parsed on each build of the context, and the
 * asset table is moved behind the provider interface. The permission catalogue is built before the
 * grant, because the grant is resolved from it. Parse failures travel as Result values until
 * must() turns them into an exception.
 */
#include "config/app_context.h"

#include <charconv>
#include <stdexcept>

namespace quorlen::config {

namespace {

// The program's mark: a filled disc in the brand colour with a lighter ring, on transparent
// corners. Computed at compile time so that the pixels are data of the program.
constexpr std::array<std::uint8_t, 32 * 32 * 4> make_icon() {
    // The zero fill matters: pixels skipped below keep alpha 0.
    std::array<std::uint8_t, 32 * 32 * 4> px{};
    for (int y = 0; y < 32; ++y) {
        for (int x = 0; x < 32; ++x) {
            // The centre lies between pixels 15 and 16, so doubling keeps it in whole numbers: x =
            // 15 gives -1 and x = 16 gives 1.
            const int dx = 2 * x - 31, dy = 2 * y - 31;  // doubled offsets from the centre
            const int d2 = dx * dx + dy * dy;            // 4 * squared distance
            std::uint8_t* p = &px[static_cast<size_t>((y * 32 + x) * 4)];
            if (d2 > 4 * 15 * 15) continue;  // outside the disc: transparent
            // Radii 9 to 12, scaled by 4 like d2: 324 to 576. On row 15 this lights x = 25 to 27
            // on the right, where d2 is 362, 442 and 530.
            const bool ring = d2 >= 4 * 9 * 9 && d2 <= 4 * 12 * 12;
            const bool tail = x >= 19 && x <= 26 && y >= 19 && y <= 26 && (x - y) >= -1 && (x - y) <= 1;
            if (ring || tail) { p[0] = 0xF4; p[1] = 0xF1; p[2] = 0xFF; }
            else { p[0] = 0x5B; p[1] = 0x3E; p[2] = 0xD6; }
            p[3] = 0xFF;
        }
    }
    return px;
}

constexpr auto kIconPixels = make_icon();
static_assert(kIconPixels.size() == 4096);

// Digits must fill the whole text: "0" passes, while "01", "", "3.4" and a value beyond 64 bits
// fail.
Result<std::uint64_t> parse_number(std::string_view s) {
    if (s.empty() || (s.size() > 1 && s[0] == '0')) return fail("invalid version number: " + std::string(s));
    std::uint64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) return fail("invalid version number: " + std::string(s));
    return v;
}

template <class T>
T must(Result<T> r) {
    if (!r) throw std::runtime_error(r.error());
    return std::move(*r);
}

}  // namespace

std::string SemanticVersion::to_string() const {
    std::string s = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
    if (!pre_release.empty()) s += "-" + pre_release;
    if (!build.empty()) s += "+" + build;
    return s;
}

// The build part is cut off first because it may itself contain "-": "1.2.3+a-b" has build "a-b"
// and no pre-release.
Result<SemanticVersion> parse_version(std::string_view text) {
    SemanticVersion v;
    std::string_view core = text;
    if (auto plus = core.find('+'); plus != std::string_view::npos) {
        v.build = std::string(core.substr(plus + 1));
        core = core.substr(0, plus);
        if (v.build.empty()) return fail("empty build metadata: " + std::string(text));
    }
    if (auto minus = core.find('-'); minus != std::string_view::npos) {
        v.pre_release = std::string(core.substr(minus + 1));
        core = core.substr(0, minus);
        if (v.pre_release.empty()) return fail("empty pre-release: " + std::string(text));
    }
    auto d1 = core.find('.');
    // A missing first dot carries over to d2, so one test rejects both "1" and "1.2".
    auto d2 = d1 == std::string_view::npos ? d1 : core.find('.', d1 + 1);
    if (d2 == std::string_view::npos) return fail("unexpected end of input while parsing version: " + std::string(text));
    v.major = QTRY(parse_number(core.substr(0, d1)));
    v.minor = QTRY(parse_number(core.substr(d1 + 1, d2 - d1 - 1)));
    v.patch = QTRY(parse_number(core.substr(d2 + 1)));
    return v;
}

// The image is only a view, which stays valid because the pixels have static lifetime.
IconImage default_window_icon() { return IconImage{std::span<const std::uint8_t>(kIconPixels), 32, 32}; }

ApplicationContext build_app_context(EmbeddedAssetTable assets) {
    ApplicationContext ctx;
    ctx.configuration = build_configuration();
    ctx.front_end_assets = std::make_unique<EmbeddedAssetTable>(std::move(assets));
    ctx.window_icon = default_window_icon();
    ctx.package = PackageDescription{kProductName, must(parse_version(kVersion)), "Quorlen",
                                     "Quorlen \u2014 your meeting intelligence layer", "quorlen-shell"};
    ctx.bridge_pattern = "brownfield";
    ctx.authority.own_commands_checked = false;
    ctx.authority.catalogue = build_permission_catalogue();
    ctx.authority.grant = build_main_window_grant(ctx.authority.catalogue);
    return ctx;
}

ApplicationContext app_context_thread_body(EmbeddedAssetTable assets) { return build_app_context(std::move(assets)); }

}  // namespace quorlen::config
