/*
 * Accepts a selector by reading it once from left to right, with no backtracking over what has
 * been taken. is_pin_selector drives a reader, whose methods move one shared position forward and
 * report whether the text fitted. A false result ends the whole check, so the position left behind
 * by a half-read part does not matter.
 */
#include "worker/anchor_selector.h"

#include "common/hex_digit.h"

#include <array>
#include <string>

namespace {

constexpr std::size_t MOST_STEPS = 64;
constexpr std::array<std::string_view, 8> STABLE_ATTRIBUTES{"data-label", "data-testid", "data-id", "name",
                                                           "aria-label", "alt", "title", "role"};

bool is_letter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool is_name_char(char c)
{
    // Every byte of a multi-byte UTF-8 character is 0x80 or above; the cast is needed where char
    // is signed and such bytes are negative.
    return is_letter(c) || (c >= '0' && c <= '9') || c == '-' || c == '_' || static_cast<unsigned char>(c) >= 0x80;
}

class reader {
public:
    explicit reader(std::string_view text) : text_(text) {}

    bool done() const { return at_ == text_.size(); }
    // Moves on only when the whole word is there, so a caller can try another word at the same
    // position.
    bool take(std::string_view word)
    {
        if (text_.substr(at_).starts_with(word)) {
            at_ += word.size();
            return true;
        }
        return false;
    }

    // An id as CSS.escape writes it: name characters, and escapes (a backslash and one
    // character, or up to six hex digits and an optional blank).
    bool id()
    {
        const std::size_t start = at_;
        while (at_ < text_.size()) {
            const char c = text_[at_];
            if (is_name_char(c)) {
                ++at_;
            } else if (c == '\\' && at_ + 1 < text_.size() && text_[at_ + 1] != '\n') {
                ++at_;
                if (hex_digit(text_[at_]) >= 0) {
                    for (int digits = 0; digits < 6 && at_ < text_.size() && hex_digit(text_[at_]) >= 0; ++digits)
                        ++at_;
                    // One blank ends a hex escape and belongs to it: in "#\31 23" the digits 31
                    // and the blank are one escape, then 23 are plain name characters. A second
                    // blank is left for " > ".
                    if (at_ < text_.size() && text_[at_] == ' ')
                        ++at_;
                } else {
                    ++at_;
                }
            } else {
                break;
            }
        }
        return at_ > start;
    }

    bool tag()
    {
        if (at_ >= text_.size() || !is_letter(text_[at_]))
            return false;
        while (at_ < text_.size() && (is_letter(text_[at_]) || (text_[at_] >= '0' && text_[at_] <= '9') || text_[at_] == '-'))
            ++at_;
        return true;
    }

    // [name="value"], the value with only its quotes escaped.
    bool attribute()
    {
        if (!take("["))
            return false;
        bool named = false;
        for (std::string_view name : STABLE_ATTRIBUTES)
            if (take(std::string(name) + "=\""))
                named = true;
        if (!named)
            return false;
        while (at_ < text_.size() && text_[at_] != '"') {
            const char c = text_[at_];
            if (c == '\n' || c == '\r' || c == '\f')
                return false;
            if (c == '\\') {
                if (at_ + 1 >= text_.size() || text_[at_ + 1] != '"')
                    return false;
                ++at_;
            }
            ++at_;
        }
        return take("\"]");
    }

    bool place()
    {
        if (!take(":nth-of-type("))
            return false;
        const std::size_t start = at_;
        // Stops at six digits: 999999 passes, while in 1000000 the seventh digit stands where ")"
        // is expected. A leading zero is refused too.
        while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9' && at_ - start < 6)
            ++at_;
        return at_ > start && text_[start] != '0' && take(")");
    }

    bool step()
    {
        if (take("#"))
            return id();
        if (!tag())
            return false;
        if (at_ < text_.size() && text_[at_] == '[' && !attribute())
            return false;
        if (at_ < text_.size() && text_[at_] == ':' && !place())
            return false;
        // Text left over, such as ".note" in "div.note", is not refused here but by the caller,
        // which accepts only the end or " > ".
        return true;
    }

private:
    std::string_view text_;
    std::size_t at_ = 0;
};

} // namespace

bool is_pin_selector(std::string_view selector)
{
    reader read(selector);
    // For "#hero > p" the first step takes "#hero", the separator is taken, and the second step
    // ends the text. An empty selector fails in its first step, and one with a 65th step runs out
    // of turns.
    for (std::size_t steps = 0; steps < MOST_STEPS; ++steps) {
        if (!read.step())
            return false;
        if (read.done())
            return true;
        if (!read.take(" > "))
            return false;
    }
    return false;
}
