#pragma once
// Texts from exports made readable as UTF-8. A prototyping tool on a Chinese Windows may export
// its pages in GBK (saying so in a <meta charset>), and a zip unpacked on Linux may give file
// names that are not UTF-8 at all; whatever the program shows or writes of them is UTF-8.
#include <string>
#include <string_view>

// `bytes` with every sequence that is not UTF-8 replaced by U+FFFD.
std::string valid_utf8(std::string_view bytes);

// The character set a page declares, lower case ("gbk", "utf-8"): a byte-order mark, else a
// <meta charset> or <meta http-equiv="Content-Type"> near its start; empty when it says none.
std::string declared_charset(std::string_view page);

// A page's bytes as UTF-8, read in the character set it declares (UTF-8 when none); what cannot
// be read becomes U+FFFD.
std::string page_as_utf8(std::string_view page);
