/*
 * Turns text into the fixed-length id, type and mask rows a sentence model takes as input. Loading
 * checks the JSON description and fills an Impl, which is only read afterwards. Encoding first
 * cuts the raw text at added tokens, then sends the stretches between them through normalize,
 * pre_tokenize and word_piece, and last lays the ids into the post-processor's template, cut and
 * padded to length. Unsupported component types are refused while loading, so the encoding side
 * has no error result.
 */
#include "memory/tokenizer.h"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <optional>
#include <unordered_map>

#include "core/json.h"

namespace quorlen::memory {

namespace {

// A description holds tens of thousands of vocabulary keys: the project's Json keeps the order of
// keys by a linear search on every insert, which makes reading one take seconds. The order means
// nothing here.
using Description = nlohmann::json;

struct AddedToken {
    std::string content;
    std::int64_t id = 0;
};

// One item of the post-processor's template for a single text.
struct TemplateItem {
    bool is_sequence = false;
    std::vector<std::int64_t> ids;  // the special token's ids
    std::int64_t type_id = 0;
};

// The ranges cover CJK ideographs; kana and Hangul fall outside them, so normalize does not space
// those apart.
bool is_chinese(UChar32 c) {
    return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x20000 && c <= 0x2A6DF) ||
           (c >= 0x2A700 && c <= 0x2B73F) || (c >= 0x2B740 && c <= 0x2B81F) || (c >= 0x2B920 && c <= 0x2CEAF) ||
           (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x2F800 && c <= 0x2FA1F);
}

bool is_control(UChar32 c) {
    // Unicode files these three under control characters too. Without this early return normalize
    // would drop them before its white space test, and words on two lines would run together.
    if (c == '\t' || c == '\n' || c == '\r') return false;
    auto mask = U_GET_GC_MASK(c);
    return (mask & (U_GC_CC_MASK | U_GC_CF_MASK | U_GC_CN_MASK | U_GC_CO_MASK | U_GC_CS_MASK)) != 0;
}

bool is_bert_whitespace(UChar32 c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || u_charType(c) == U_SPACE_SEPARATOR;
}

bool is_punctuation(UChar32 c) {
    // u_ispunct covers only the Unicode punctuation categories, which leave out ASCII symbols such
    // as $, +, < and ~. The explicit ranges make these split words as well.
    if (c < 0x80) return (c >= 33 && c <= 47) || (c >= 58 && c <= 64) || (c >= 91 && c <= 96) || (c >= 123 && c <= 126);
    return u_ispunct(c);
}

std::u32string decode(std::string_view text) {
    std::u32string out;
    out.reserve(text.size());
    int32_t i = 0;
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    auto n = static_cast<int32_t>(text.size());
    while (i < n) {
        UChar32 c;
        U8_NEXT(s, i, n, c);
        // Ill-formed bytes become U+FFFD, which normalize drops when clean_text is on.
        out.push_back(c < 0 ? 0xFFFD : static_cast<char32_t>(c));
    }
    return out;
}

void append_utf8(std::string& out, char32_t c) {
    uint8_t buf[4];
    int32_t len = 0;
    UBool error = false;
    U8_APPEND(buf, len, 4, static_cast<UChar32>(c), error);
    // A surrogate or out-of-range value sets error and adds nothing to the output.
    if (!error) out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(len));
}

std::u32string from_unicode_string(const icu::UnicodeString& s) {
    std::u32string out;
    out.reserve(static_cast<std::size_t>(s.length()));
    for (int32_t i = 0; i < s.length();) {
        UChar32 c = s.char32At(i);
        out.push_back(static_cast<char32_t>(c));
        // A character outside the BMP takes two UTF-16 units, so the index moves by the
        // character's own length.
        i += U16_LENGTH(c);
    }
    return out;
}

icu::UnicodeString to_unicode_string(const std::u32string& s) {
    icu::UnicodeString out;
    for (char32_t c : s) out.append(static_cast<UChar32>(c));
    return out;
}

// The caller's label opens the error text, as in "WordPiece: missing unk_token".
Result<std::string> text_field(const Description& obj, const char* key, const char* what) {
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_string()) return fail(std::string(what) + ": missing " + key);
    return it->get<std::string>();
}

}  // namespace

struct Tokenizer::Impl {
    std::vector<AddedToken> added;  // longest content first, for greedy matching
    bool clean_text = true;
    bool handle_chinese_chars = true;
    bool strip_accents = false;
    bool lowercase = true;
    std::unordered_map<std::string, std::int64_t> vocab;
    std::int64_t unk_id = 0;
    std::string prefix = "##";
    std::size_t max_chars_per_word = 100;
    std::vector<TemplateItem> single;

    std::u32string normalize(std::string_view raw) const {
        std::u32string text = decode(raw);
        std::u32string cleaned;
        cleaned.reserve(text.size());
        for (char32_t c : text) {
            auto u = static_cast<UChar32>(c);
            if (clean_text) {
                // This test comes before the white space one, so a dropped character leaves no
                // gap: the letters on both sides of a zero-width joiner end up in one word.
                if (u == 0 || u == 0xFFFD || is_control(u)) continue;
                if (is_bert_whitespace(u)) {
                    cleaned.push_back(U' ');
                    continue;
                }
            }
            // The added spaces make pre_tokenize return the ideograph as a word of its own,
            // whatever letters stand next to it.
            if (handle_chinese_chars && is_chinese(u)) {
                cleaned.push_back(U' ');
                cleaned.push_back(c);
                cleaned.push_back(U' ');
                continue;
            }
            cleaned.push_back(c);
        }
        // Pure ASCII has no accents to strip and lower-cases by a fixed offset, so the round trip
        // through ICU can be skipped. The test runs on the cleaned text, after characters outside
        // ASCII may have been dropped.
        bool ascii = std::all_of(cleaned.begin(), cleaned.end(), [](char32_t c) { return c < 0x80; });
        if (ascii) {
            if (lowercase)
                for (auto& c : cleaned)
                    if (c >= 'A' && c <= 'Z') c = c - 'A' + 'a';
            return cleaned;
        }
        icu::UnicodeString s = to_unicode_string(cleaned);
        if (strip_accents) {
            UErrorCode status = U_ZERO_ERROR;
            const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
            if (U_SUCCESS(status)) {
                // Decomposition splits é into e and a combining acute accent; the loop below then
                // leaves out the non-spacing mark and keeps the e. If ICU reports a failure, the
                // text goes on with its accents.
                icu::UnicodeString decomposed = nfd->normalize(s, status);
                if (U_SUCCESS(status)) {
                    icu::UnicodeString kept;
                    for (int32_t i = 0; i < decomposed.length();) {
                        UChar32 c = decomposed.char32At(i);
                        if (u_charType(c) != U_NON_SPACING_MARK) kept.append(c);
                        i += U16_LENGTH(c);
                    }
                    s = kept;
                }
            }
        }
        if (lowercase) s.toLower(icu::Locale::getRoot());
        return from_unicode_string(s);
    }

    // White space separates words; every punctuation character is a word of its own.
    static std::vector<std::u32string> pre_tokenize(const std::u32string& text) {
        std::vector<std::u32string> words;
        std::u32string current;
        auto flush = [&] {
            if (!current.empty()) words.push_back(std::move(current));
            // A moved-from string has an unspecified value, so it is cleared before the next word
            // is collected.
            current.clear();
        };
        for (char32_t c : text) {
            auto u = static_cast<UChar32>(c);
            if (u_isUWhiteSpace(u)) {
                flush();
            } else if (is_punctuation(u)) {
                flush();
                // The flush before this keeps the order of the text: "don't" gives don, ' and t.
                words.push_back(std::u32string(1, c));
            } else {
                current.push_back(c);
            }
        }
        flush();
        return words;
    }

    // Greedy longest match from the left: the end shrinks until the piece is in the vocabulary,
    // then the search restarts where that piece ended. With "play" and "##ing" known but no longer
    // match, "playing" yields those two ids.
    void word_piece(const std::u32string& word, std::vector<std::int64_t>& out) const {
        // The length counts code points, and a word of exactly the limit is still split. The limit
        // also bounds the repeated substring lookups below, whose cost grows steeply with word
        // length.
        if (word.size() > max_chars_per_word) {
            out.push_back(unk_id);
            return;
        }
        // Pieces are held back until the whole word is covered. If its tail matches nothing, the
        // pieces found so far are discarded and the word becomes a single unknown id.
        std::vector<std::int64_t> pieces;
        std::size_t start = 0;
        while (start < word.size()) {
            std::size_t end = word.size();
            std::optional<std::int64_t> found;
            while (start < end) {
                // Pieces after the first carry the continuation prefix, so "ing" inside a word and
                // "ing" as a word look up different keys.
                std::string piece = start > 0 ? prefix : std::string();
                for (std::size_t i = start; i < end; ++i) append_utf8(piece, word[i]);
                auto it = vocab.find(piece);
                if (it != vocab.end()) {
                    found = it->second;
                    break;
                }
                --end;
            }
            if (!found) {
                out.push_back(unk_id);
                return;
            }
            pieces.push_back(*found);
            start = end;
        }
        out.insert(out.end(), pieces.begin(), pieces.end());
    }

    void encode_segment(std::string_view raw, std::vector<std::int64_t>& out) const {
        for (const auto& word : pre_tokenize(normalize(raw))) word_piece(word, out);
    }

    // Added tokens are matched on the raw bytes, before normalisation, so their case must agree
    // exactly. In "a [SEP] b", with [SEP] an added token, "a " is encoded as a segment, the
    // token's id follows, and " b" is encoded last.
    std::vector<std::int64_t> content_ids(std::string_view text) const {
        std::vector<std::int64_t> ids;
        std::size_t segment_start = 0;
        std::size_t i = 0;
        while (i < text.size()) {
            const AddedToken* match = nullptr;
            for (const auto& token : added) {
                // The list is sorted longest first, so the first hit is the longest one. An empty
                // content would match at every position without moving i forward, and the loop
                // would not end.
                if (!token.content.empty() && text.compare(i, token.content.size(), token.content) == 0) {
                    match = &token;
                    break;
                }
            }
            if (!match) {
                // Stepping by bytes cannot match in the middle of a character, because a UTF-8
                // token starts with a lead byte.
                ++i;
                continue;
            }
            if (i > segment_start) encode_segment(text.substr(segment_start, i - segment_start), ids);
            ids.push_back(match->id);
            i += match->content.size();
            segment_start = i;
        }
        // Text after the last added token, or the entire text when none occurs, is still waiting
        // here.
        if (segment_start < text.size()) encode_segment(text.substr(segment_start), ids);
        return ids;
    }
};

Tokenizer::Tokenizer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because unique_ptr needs the complete Impl to destroy it, and the header only
// declares that type.
Tokenizer::~Tokenizer() = default;

Result<std::shared_ptr<Tokenizer>> Tokenizer::from_json_unchecked(std::string_view text) {
    const Description root = Description::parse(text.begin(), text.end());  // throws: see from_json
    if (!root.is_object()) return fail("the description is not a JSON object");
    auto impl = std::make_unique<Impl>();

    if (auto it = root.find("added_tokens"); it != root.end() && it->is_array()) {
        for (const auto& t : *it) {
            if (!t.is_object() || !t.contains("content") || !t["content"].is_string() || !t.contains("id") ||
                !t["id"].is_number_integer())
                return fail("added_tokens: every entry needs a content text and an integer id");
            impl->added.push_back({t["content"].get<std::string>(), t["id"].get<std::int64_t>()});
        }
        // content_ids takes the first match, so a longer token must precede any token that is its
        // prefix. Equal lengths keep the description's order.
        std::stable_sort(impl->added.begin(), impl->added.end(),
                         [](const AddedToken& a, const AddedToken& b) { return a.content.size() > b.content.size(); });
    }

    auto norm = root.find("normalizer");
    if (norm != root.end() && !norm->is_null()) {
        auto type = norm->value("type", std::string());
        if (type != "BertNormalizer") return fail("unsupported normalizer type " + type);
        impl->clean_text = norm->value("clean_text", true);
        impl->handle_chinese_chars = norm->value("handle_chinese_chars", true);
        impl->lowercase = norm->value("lowercase", true);
        auto strip = norm->find("strip_accents");
        // An absent or null strip_accents follows lowercase, so a lower-casing description strips
        // accents unless it says otherwise.
        impl->strip_accents = (strip == norm->end() || strip->is_null()) ? impl->lowercase : strip->get<bool>();
    } else {
        // Impl's defaults describe a BERT normaliser; with none in the description they must be
        // switched off so that text passes unchanged.
        impl->clean_text = impl->handle_chinese_chars = impl->strip_accents = impl->lowercase = false;
    }

    auto pre = root.find("pre_tokenizer");
    // Unlike the normaliser, this part may not be absent or null, since pre_tokenize is the one
    // way words are split here.
    if (pre == root.end() || !pre->is_object() || pre->value("type", std::string()) != "BertPreTokenizer")
        return fail("unsupported pre_tokenizer type " +
                    (pre != root.end() && pre->is_object() ? pre->value("type", std::string()) : std::string("null")));

    auto model = root.find("model");
    if (model == root.end() || !model->is_object()) return fail("missing model");
    auto model_type = model->value("type", std::string());
    if (model_type != "WordPiece") return fail("unsupported model type " + model_type);
    auto vocab = model->find("vocab");
    if (vocab == model->end() || !vocab->is_object()) return fail("WordPiece: missing vocab");
    for (auto it = vocab->begin(); it != vocab->end(); ++it) {
        if (!it.value().is_number_integer()) return fail("WordPiece: vocab id of " + it.key() + " is not an integer");
        impl->vocab.emplace(it.key(), it.value().get<std::int64_t>());
    }
    auto unk = QTRY(text_field(*model, "unk_token", "WordPiece"));
    auto unk_it = impl->vocab.find(unk);
    // word_piece falls back on this id for words it cannot build, so loading fails rather than
    // leaving it at 0.
    if (unk_it == impl->vocab.end()) return fail("WordPiece: unk_token " + unk + " is not in the vocab");
    impl->unk_id = unk_it->second;
    impl->prefix = model->value("continuing_subword_prefix", std::string("##"));
    impl->max_chars_per_word = model->value("max_input_chars_per_word", std::size_t{100});

    auto post = root.find("post_processor");
    if (post != root.end() && !post->is_null()) {
        auto type = post->value("type", std::string());
        if (type == "TemplateProcessing") {
            auto single = post->find("single");
            auto specials = post->find("special_tokens");
            if (single == post->end() || !single->is_array()) return fail("TemplateProcessing: missing single");
            for (const auto& item : *single) {
                TemplateItem t;
                if (item.contains("Sequence")) {
                    t.is_sequence = true;
                    t.type_id = item["Sequence"].value("type_id", std::int64_t{0});
                } else if (item.contains("SpecialToken")) {
                    const auto& st = item["SpecialToken"];
                    t.type_id = st.value("type_id", std::int64_t{0});
                    auto name = st.value("id", std::string());
                    // A special token in the template must be defined under special_tokens, which
                    // supplies its ids; one token may expand to several.
                    if (specials == post->end() || !specials->contains(name))
                        return fail("TemplateProcessing: special token " + name + " is not defined");
                    for (const auto& id : (*specials)[name].value("ids", Description::array()))
                        if (id.is_number_integer()) t.ids.push_back(id.get<std::int64_t>());
                } else {
                    return fail("TemplateProcessing: unsupported template item");
                }
                impl->single.push_back(std::move(t));
            }
        } else if (type == "BertProcessing") {
            auto cls = post->find("cls");
            auto sep = post->find("sep");
            if (cls == post->end() || sep == post->end() || !cls->is_array() || !sep->is_array() || cls->size() != 2 ||
                sep->size() != 2)
                return fail("BertProcessing: cls and sep must be [token, id]");
            // Builds the same template form by hand: the cls id, the text, then the sep id, with
            // type 0 throughout. The token text in the first slot of each pair is not used.
            impl->single.push_back({false, {(*cls)[1].get<std::int64_t>()}, 0});
            impl->single.push_back({true, {}, 0});
            impl->single.push_back({false, {(*sep)[1].get<std::int64_t>()}, 0});
        } else {
            return fail("unsupported post_processor type " + type);
        }
    } else {
        // Without a post-processor the template is the text alone, so encode needs no separate
        // case.
        impl->single.push_back({true, {}, 0});
    }
    // The constructor is private, which rules out make_shared.
    return std::shared_ptr<Tokenizer>(new Tokenizer(std::move(impl)));
}

Result<std::shared_ptr<Tokenizer>> Tokenizer::from_json(std::string_view text) {
    // A description of the right shape can still hold a value of the wrong type deep inside.
    try {
        return from_json_unchecked(text);
    } catch (const std::exception& e) {
        return fail(e.what());
    }
}

std::vector<std::int64_t> Tokenizer::word_piece_ids(std::string_view text) const { return impl_->content_ids(text); }

Encoding Tokenizer::encode(std::string_view text) const {
    std::vector<std::int64_t> content = impl_->content_ids(text);
    std::size_t added = 0;
    for (const auto& item : impl_->single)
        if (!item.is_sequence) added += item.ids.size();
    // Special ids are counted first so that cutting the text cannot push out a closing one. With
    // 256 positions and two special ids, 300 pieces are cut to 254. The comparison keeps the
    // unsigned subtraction from wrapping.
    std::size_t room = max_length_ > added ? max_length_ - added : 0;
    if (content.size() > room) content.resize(room);

    Encoding e;
    e.ids.reserve(max_length_);
    for (const auto& item : impl_->single) {
        const auto& ids = item.is_sequence ? content : item.ids;
        for (auto id : ids) {
            // The room above counts the text once. A template that repeats the sequence, or holds
            // more special ids than positions, is stopped here.
            if (e.ids.size() == max_length_) break;
            e.ids.push_back(id);
            e.type_ids.push_back(item.type_id);
            e.attention_mask.push_back(1);
        }
    }
    // Fills the rest with zeros: 12 pieces and two special ids leave 242 padded positions, where
    // mask 0 tells padding from a real id 0.
    e.ids.resize(max_length_, 0);
    e.type_ids.resize(max_length_, 0);
    e.attention_mask.resize(max_length_, 0);
    return e;
}

// Results follow the order of the texts and share one length, so they can be stacked as equal
// rows.
std::vector<Encoding> Tokenizer::encode_batch(const std::vector<std::string>& texts) const {
    std::vector<Encoding> out;
    out.reserve(texts.size());
    for (const auto& t : texts) out.push_back(encode(t));
    return out;
}

}  // namespace quorlen::memory
