/*
 * Decodes what was typed into code points, drops or replaces those that could mislead a reader,
 * and encodes the rest again. Text keeps its line breaks and tabs, while a name is folded onto one
 * line. The designer check changes nothing: it reduces a name to its letters and looks for
 * reserved words among them. Bytes that are not valid UTF-8 give nothing from the two cleaners,
 * but true from the check.
 */
#include "worker/remark_words.h"

#include "common/utf8.h"

#include <vector>

namespace {

constexpr std::size_t LONGEST_NAME = 64;

// The code points of valid UTF-8; nothing for any other bytes.
std::optional<std::u32string> decode(std::string_view text)
{
    std::u32string out;
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char lead = static_cast<unsigned char>(text[i]);
        // A length of 0 marks a byte that cannot start a character: a continuation byte (0x80 to
        // 0xBF) or anything from 0xF8 up.
        const std::size_t length = lead < 0x80 ? 1 : lead >= 0xF8 ? 0 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
        if (length == 0 || i + length > text.size())
            return std::nullopt;
        // The mask keeps the lead byte's payload bits. For "设" (E8 AE BE) the length is 3 and the
        // mask 0x0F, which leaves 8; the two bytes after it make that 0x22E and then 0x8BBE.
        char32_t c = length == 1 ? lead : lead & (0x7F >> length);
        for (std::size_t k = 1; k < length; ++k) {
            const unsigned char next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80)
                return std::nullopt;
            c = (c << 6) | (next & 0x3F);
        }
        // The least value each length may carry, indexed by length. C0 AF would decode to 0x2F,
        // below 0x80, and is refused, so no character gets in by a longer spelling. Surrogates and
        // values past 0x10FFFF are refused as well.
        const char32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
        if (c < smallest[length] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
            return std::nullopt;
        out += c;
        i += length;
    }
    return out;
}

std::string encode(const std::u32string &text)
{
    std::string out;
    for (char32_t c : text)
        append_utf8(out, c);
    return out;
}

bool is_control(char32_t c)
{
    // A carriage return counts as a control, so "\r\n" in a text is kept as "\n".
    return (c < 0x20 && c != '\n' && c != '\t') || (c >= 0x7F && c <= 0x9F);
}

// What reorders text, or shows as nothing: a name "设计师" with a zero-width space inside reads
// as the designer's. The zero-width joiner stays in text, where emoji are made of it.
bool reorders_or_hides(char32_t c)
{
    return (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) || c == 0x200E || c == 0x200F || c == 0x061C
        || c == 0xFEFF || c == 0x200B || c == 0x200C || (c >= 0x2060 && c <= 0x2064) || c == 0x00AD || c == 0x180E
        || c == 0x034F;
}

bool is_blank(char32_t c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == 0x00A0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A)
        || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::u32string trimmed(const std::u32string &text)
{
    std::size_t first = 0, last = text.size();
    while (first < last && (text[first] == ' ' || text[first] == '\t' || text[first] == '\n'))
        ++first;
    while (last > first && (text[last - 1] == ' ' || text[last - 1] == '\t' || text[last - 1] == '\n'))
        --last;
    return text.substr(first, last - first);
}

} // namespace

std::optional<std::string> remark_text(std::string_view text, std::size_t most)
{
    const std::optional<std::u32string> decoded = decode(text);
    if (!decoded)
        return std::nullopt;
    std::u32string kept;
    for (char32_t c : *decoded)
        if (!is_control(c) && !reorders_or_hides(c))
            kept += c;
    // Counts code points, not bytes: "设计师" is 3 here, though 9 bytes long.
    if (kept.size() > most)
        return std::nullopt;
    // Text of nothing but blanks comes back as an empty string, not as nothing.
    return encode(trimmed(kept));
}

std::optional<std::string> remark_name(std::string_view name)
{
    const std::optional<std::u32string> decoded = decode(name);
    if (!decoded)
        return std::nullopt;
    std::u32string kept;
    for (char32_t c : *decoded) {
        // The joiner goes from names, though texts keep it.
        if (c == 0x200D || reorders_or_hides(c) || (is_control(c) && c != '\n' && c != '\t'))
            continue;
        // "Ａ" (U+FF21) becomes 0x21 + 0x20 = 0x41, a plain "A".
        if (c >= 0xFF01 && c <= 0xFF5E)
            c = c - 0xFF01 + 0x21; // wide Latin letters and signs, as typed with a Chinese input method
        if (is_blank(c)) {
            // Blanks at the start add nothing and a run adds one space, so "a \t b " becomes "a b
            // " and the trim below takes the last one.
            if (!kept.empty() && kept.back() != ' ')
                kept += ' ';
            continue;
        }
        kept += c;
    }
    kept = trimmed(kept);
    if (kept.size() > LONGEST_NAME)
        return std::nullopt;
    return encode(kept);
}

// Expects a name that remark_name has cleaned: wide letters are not made plain here, nor hidden
// characters taken out.
bool looks_like_designer(std::string_view name)
{
    const std::optional<std::u32string> decoded = decode(name);
    if (!decoded)
        return true;
    // Only letters count: "设 计 师", "【设计师】" and "设计师." all read as the designer.
    std::u32string letters;
    for (char32_t c : *decoded) {
        if (c >= 'A' && c <= 'Z')
            c = c - 'A' + 'a';
        const bool latin = c >= 'a' && c <= 'z';
        // Beyond ASCII everything counts as a letter except blanks and these ranges of punctuation
        // and signs. ASCII digits and signs drop out too, so "De-signer 2" is compared as
        // "designer".
        const bool other = c >= 0x80 && !is_blank(c) && !(c >= 0x3000 && c <= 0x303F) && !(c >= 0xFF00 && c <= 0xFF0F)
            && !(c >= 0xFE30 && c <= 0xFE4F) && !(c >= 0x2010 && c <= 0x206F);
        if (latin || other)
            letters += c;
    }
    for (const std::u32string reserved : {std::u32string(U"设计师"), std::u32string(U"設計師"), std::u32string(U"designer")})
        if (letters.find(reserved) != std::u32string::npos)
            return true;
    return false;
}
