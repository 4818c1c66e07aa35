/*
 * Serves front-end files out of compressed bytes held in memory. A request path becomes an asset
 * key, the key finds a Brotli stream that is unpacked anew on each lookup, and the extension
 * decides the content type. HTML pages also get a content-security policy, put together from the
 * configured text and the hashes stored for that same key. The helpers that find inline scripts
 * and hash them produce sources in the form the policy uses.
 */
#include "config/assets.h"

#include <brotli/decode.h>

#include <algorithm>
#include <cctype>

#include "core/base64.h"
#include "core/crypto.h"

namespace quorlen::config {

// The index maps each key to its position in entries_, so entries_ must not be reordered or
// shortened afterwards. With a duplicate key the first entry wins, since emplace leaves an
// existing one alone. The stored bytes are spans and are not copied, so their memory has to
// outlive the table.
EmbeddedAssetTable::EmbeddedAssetTable(std::vector<std::pair<std::string, StoredBytes>> entries,
                                       std::vector<PolicyHash> global_hashes,
                                       std::map<std::string, std::vector<PolicyHash>> page_hashes)
    : entries_(std::move(entries)), global_hashes_(std::move(global_hashes)) {
    for (size_t i = 0; i < entries_.size(); ++i) index_.emplace(entries_[i].first, i);
    for (auto& [k, v] : page_hashes) page_hashes_.emplace(k, std::move(v));
}

// An unknown key, a decoder that cannot be created and a damaged stream all give the same empty
// result.
std::optional<std::string> EmbeddedAssetTable::lookup(std::string_view key) const {
    auto it = index_.find(key);
    if (it == index_.end()) return std::nullopt;
    const StoredBytes stored = entries_[it->second].second;
    BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (!st) return std::nullopt;
    std::string out;
    size_t avail_in = stored.size();
    const uint8_t* next_in = stored.data();
    BrotliDecoderResult r;
    // Unpacks in pieces of up to 64 KiB. Only a request for more output continues the loop; a
    // truncated stream asks for more input instead, which ends the loop and fails the success test
    // below.
    do {
        uint8_t buf[65536];
        size_t avail_out = sizeof buf;
        uint8_t* next_out = buf;
        r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
        // avail_out is the space left over, so the difference is what this round wrote.
        out.append(reinterpret_cast<const char*>(buf), sizeof buf - avail_out);
    } while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
    BrotliDecoderDestroyInstance(st);
    if (r != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
    return out;
}

// A key without hashes of its own still gets the global ones.
std::vector<PolicyHash> EmbeddedAssetTable::policy_hashes(std::string_view key) const {
    std::vector<PolicyHash> out;
    if (auto it = page_hashes_.find(key); it != page_hashes_.end()) out = it->second;
    out.insert(out.end(), global_hashes_.begin(), global_hashes_.end());
    return out;
}

std::string sha256_source(std::string_view content) {
    std::string source = "'sha256-";
    source += base64_encode(crypto::sha256(content));
    source += '\'';
    return source;
}

namespace {
// Works byte by byte and keeps the length, so positions found in the lowered copy also fit the
// original text. The cast to unsigned char is needed because tolower is undefined for negative
// values.
std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}
}  // namespace

// Tags are searched in the lowered copy but the text is cut from the original, since a hash
// depends on exact case. For "<script>a()</script>" tag_end is 7 and close is 11, so 3 characters
// from position 8 give "a()". An unclosed tag or element ends the search, keeping what was found
// so far.
std::vector<std::string> inline_scripts(std::string_view html) {
    std::vector<std::string> out;
    const std::string low = lower(html);
    size_t pos = 0;
    while ((pos = low.find("<script", pos)) != std::string::npos) {
        size_t tag_end = low.find('>', pos);
        if (tag_end == std::string::npos) break;
        const std::string tag = low.substr(pos, tag_end - pos);
        size_t close = low.find("</script", tag_end);
        if (close == std::string::npos) break;
        // A src attribute: " src=" (not "data-src=").
        bool has_src = tag.find(" src=") != std::string::npos || tag.find("\tsrc=") != std::string::npos ||
                       tag.find("\nsrc=") != std::string::npos;
        if (!has_src) out.emplace_back(html.substr(tag_end + 1, close - tag_end - 1));
        // Steps over the 8 characters of "</script".
        pos = close + 8;
    }
    return out;
}

std::string served_content_security_policy(std::string_view configured, const std::vector<PolicyHash>& hashes) {
    std::vector<std::string> directives;
    size_t start = 0;
    // The bound includes the size so that a trailing ";" gives one last empty piece, which is
    // dropped.
    while (start <= configured.size()) {
        size_t end = configured.find(';', start);
        std::string d(configured.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        // For a piece of blanks only, the search gives npos and the erase empties it.
        d.erase(0, d.find_first_not_of(' '));
        if (auto last = d.find_last_not_of(' '); last != std::string::npos) d.erase(last + 1);
        if (!d.empty()) directives.push_back(std::move(d));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    // Extends the first directive of that name or adds a new one. The space in the prefix test
    // keeps "script-src" from matching "script-src-elem".
    auto append = [&](const std::string& name, const std::string& sources) {
        for (auto& d : directives) {
            if (d == name || d.starts_with(name + " ")) {
                d += " " + sources;
                return;
            }
        }
        directives.push_back(name + " " + sources);
    };
    // Scripts start with a source, so script-src is always written; style-src is touched only when
    // there is a style hash.
    std::string scripts = "'wasm-unsafe-eval'";
    std::string styles;
    for (const auto& h : hashes) {
        std::string& target = h.kind == HashKind::Script ? scripts : styles;
        target += (target.empty() ? "" : " ") + h.source;
    }
    append("script-src", scripts);
    if (!styles.empty()) append("style-src", styles);
    append("img-src", "nl-image: quorlen-screenshot:");
    append("media-src", "quorlen-audio:");
    std::string out;
    for (const auto& d : directives) out += (out.empty() ? "" : "; ") + d;
    return out;
}

// "assets/app.js?v=1" becomes "/assets/app.js". The cut comes first so that "/?x" also leads to
// the index page.
std::string asset_key_for_path(std::string_view path) {
    auto cut = path.find_first_of("?#");
    if (cut != std::string_view::npos) path = path.substr(0, cut);
    if (path.empty() || path == "/") return "/index.html";
    std::string key;
    key.reserve(path.size() + 1);
    if (path.front() != '/') key += '/';
    key += path;
    return key;
}

// Only the text after the last dot counts, in either case. A key without a dot gives an empty
// extension, which matches no entry and falls through to the general binary type.
std::string asset_mime_type(std::string_view key) {
    auto dot = key.rfind('.');
    const std::string ext = dot == std::string_view::npos ? "" : lower(key.substr(dot + 1));
    static const std::pair<const char*, const char*> types[] = {
        {"html", "text/html"},        {"js", "text/javascript"},  {"mjs", "text/javascript"},
        {"css", "text/css"},          {"json", "application/json"}, {"png", "image/png"},
        {"svg", "image/svg+xml"},     {"ico", "image/x-icon"},    {"wasm", "application/wasm"},
        {"onnx", "application/octet-stream"}, {"md", "text/markdown"}, {"woff2", "font/woff2"},
        {"txt", "text/plain"},
    };
    for (const auto& [e, t] : types)
        if (ext == e) return t;
    return "application/octet-stream";
}

// The same normalised key is used for the lookup, the type and the hashes, so a page gets the
// hashes recorded for it.
std::optional<ServedAsset> serve_asset(const AssetProvider& assets, std::string_view configured_policy,
                                       std::string_view path) {
    const std::string key = asset_key_for_path(path);
    auto body = assets.lookup(key);
    if (!body) return std::nullopt;
    ServedAsset out{std::move(*body), asset_mime_type(key), std::nullopt};
    if (out.mime_type == "text/html")
        out.content_security_policy = served_content_security_policy(configured_policy, assets.policy_hashes(key));
    return out;
}

}  // namespace quorlen::config
