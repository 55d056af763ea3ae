#pragma once
// The selectors that pins are anchored by, and no others. Every page that shows a pin runs its
// selector, so a remark must not bring one that costs seconds to match (":has", ":not", "~", "*"
// nested a few times): only the simple kind the review script makes is kept. Steps joined by
// " > ", each an id ("#hero", escaped as CSS.escape escapes), or a tag with at most one stable
// attribute and at most one ":nth-of-type(N)".
#include <string_view>

bool is_pin_selector(std::string_view selector);
