#pragma once
// ASCII letters compared without their case, as HTTP's field names and tokens and file
// extensions are: never the locale's idea of case, which would differ from one machine to another.
#include <algorithm>
#include <string_view>

inline char ascii_lower(char c)
{
    return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
}

inline bool ascii_iequals(std::string_view a, std::string_view b)
{
    return a.size() == b.size()
        && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}
