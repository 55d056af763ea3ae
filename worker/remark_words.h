#pragma once
// The words colleagues write, as remarks keep them: a remark's or reply's text, and the name a
// colleague types on an open server. What reorders or hides text goes, so that what the designer
// reads is what was written; a name is one line, and none passes for the designer's.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// Text: the controls that reorder text (bidirectional embeddings, overrides and isolates),
// invisible spaces and other controls taken out, blanks around it trimmed; nothing when it is no
// valid UTF-8 or longer than `most` characters after that.
std::optional<std::string> remark_text(std::string_view text, std::size_t most);

// A name: cleaned as text, then on one line, wide letters and odd spaces made plain, runs of
// blanks made one; nothing past 64 characters.
std::optional<std::string> remark_name(std::string_view name);

// Whether a name reads as the designer's ("设计师", "設計師", "Designer", spaced or dressed up).
bool looks_like_designer(std::string_view name);
