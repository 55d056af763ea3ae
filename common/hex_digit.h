#pragma once
// The value of one hexadecimal digit, as percent escapes and the log's escapes spell bytes.

// 0 to 15; -1 for a character that is no hexadecimal digit.
inline int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}
