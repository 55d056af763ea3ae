/*
 * Turns text from HTML into plain text with two independent passes: one decodes character
 * references, the other squeezes blanks.
 */
#include "common/html_text.h"

#include "common/hex_digit.h"
#include "common/utf8.h"

#include <array>
#include <utility>

// One pass from left to right that never rescans its output, so "&amp;lt;" becomes "&lt;" and not
// "<". Names match only in lower case and with their semicolon; an ampersand that starts no known
// reference is kept.
std::string decode_entities(std::string_view text)
{
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 6> NAMED = {
        {{"amp;", "&"}, {"lt;", "<"}, {"gt;", ">"}, {"quot;", "\""}, {"apos;", "'"}, {"nbsp;", " "}}};
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '&') {
            out += text[i];
            continue;
        }
        const std::string_view rest = text.substr(i + 1);
        bool done = false;
        for (const auto &[name, value] : NAMED) {
            if (rest.starts_with(name)) {
                out += value;
                i += name.size();
                done = true;
                break;
            }
        }
        if (!done && rest.starts_with('#')) {
            const bool hex = rest.size() > 1 && (rest[1] == 'x' || rest[1] == 'X');
            std::size_t at = hex ? 2 : 1;
            unsigned long code = 0;
            std::size_t digits = 0;
            // Eight digits at most keep the value within 32 bits, even in hexadecimal.
            for (; at < rest.size() && digits < 8; ++at, ++digits) {
                const int d = hex ? hex_digit(rest[at]) : (rest[at] >= '0' && rest[at] <= '9' ? rest[at] - '0' : -1);
                if (d < 0)
                    break;
                code = code * (hex ? 16 : 10) + unsigned(d);
            }
            if (digits > 0) {
                append_utf8(out, code == 0 ? U'\uFFFD' : char32_t(code));
                // Leaves `i` on the reference's last character, as the loop steps past it. For
                // "&#x41;" `at` ends at 4, the semicolon adds 1, and `i` moves 5 on to the ";".
                i += at + (at < rest.size() && rest[at] == ';' ? 1 : 0);
                done = true;
            }
        }
        if (!done)
            out += '&';
    }
    return out;
}

std::string collapse_blanks(std::string_view text)
{
    std::string out;
    for (char c : text) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f') {
            // A blank is written only after a non-blank, so leading ones vanish and at most one is
            // left at the end to remove.
            if (!out.empty() && out.back() != ' ')
                out += ' ';
        } else {
            out += c;
        }
    }
    if (!out.empty() && out.back() == ' ')
        out.pop_back();
    return out;
}

