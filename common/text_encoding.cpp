/*
 * Turns page bytes of a declared or unknown encoding into well-formed UTF-8. page_as_utf8 asks
 * declared_charset for the name in the page's head, lets converted translate the bytes when that
 * name is not a UTF-8 one, and passes the result through valid_utf8 in either case. valid_utf8
 * steps through the text with utf8_sequence, which decides what counts as well-formed. Charset
 * names are compared in lower case, as charset_value hands them over. The translation itself is
 * done by the Windows code pages or by iconv, depending on the platform.
 */
#include "common/text_encoding.h"

#include "common/ascii.h"
#include "common/utf8.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <iconv.h>
#endif

#include <cerrno>
#include <optional>

namespace {

// The length of the UTF-8 sequence that starts `text` at `at`, or 0 when none does.
std::size_t utf8_sequence(std::string_view text, std::size_t at)
{
    // The cast matters where char is signed: a byte such as 0xE4 would otherwise be negative and
    // pass the ASCII test below.
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char first = byte(at);
    if (first < 0x80)
        return 1;
    std::size_t length = 0;
    // `least` is the smallest code point that needs this length, so that an overlong spelling can
    // be refused after decoding.
    char32_t least = 0, code = 0;
    if (first >= 0xC2 && first <= 0xDF)
        length = 2, least = 0x80, code = first & 0x1F;
    else if (first >= 0xE0 && first <= 0xEF)
        length = 3, least = 0x800, code = first & 0x0F;
    else if (first >= 0xF0 && first <= 0xF4)
        length = 4, least = 0x10000, code = first & 0x07;
    else
        return 0;
    // A sequence cut off by the end of the text counts as none, which also keeps the loop below
    // inside the text.
    if (at + length > text.size())
        return 0;
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80)
            return 0;
        code = (code << 6) | (byte(at + i) & 0x3F);
    }
    // E4 B8 AD gives 0x4, then 0x138, then 0x4E2D, which is at least 0x800 and accepted. E0 80 80
    // decodes to 0 and is refused as overlong.
    if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
        return 0;
    return length;
}

// An empty name, meaning the page declares nothing, is read as UTF-8 too; ASCII is a subset of it
// and needs no conversion.
bool is_utf8_name(std::string_view charset)
{
    return charset.empty() || charset == "utf-8" || charset == "utf8" || charset == "us-ascii" || charset == "ascii";
}

// The charset named in `content="text/html; charset=gbk"` or `charset="gbk"` from `at` on.
std::string charset_value(std::string_view text, std::size_t at)
{
    // Skips whatever stands between the word "charset" and its value, so `="gbk"` and `= gbk` both
    // begin at the g.
    while (at < text.size() && (text[at] == ' ' || text[at] == '=' || text[at] == '"' || text[at] == '\''))
        ++at;
    std::string name;
    while (at < text.size() && name.size() < 40) {
        const char c = text[at++];
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == ':' || c == '.'))
            break;
        name += ascii_lower(c);
    }
    return name;
}

#ifdef _WIN32
unsigned code_page_of(std::string_view charset)
{
    if (charset == "gbk" || charset == "gb2312" || charset == "x-gbk" || charset == "cp936" || charset == "windows-936")
        return 936;
    if (charset == "gb18030")
        return 54936;
    if (charset == "big5" || charset == "big5-hkscs" || charset == "cp950")
        return 950;
    if (charset == "shift_jis" || charset == "sjis" || charset == "windows-31j")
        return 932;
    if (charset == "euc-kr" || charset == "cp949")
        return 949;
    if (charset == "iso-8859-1" || charset == "latin1")
        return 28591;
    if (charset.starts_with("windows-125") && charset.size() == 12)
        return 1250 + unsigned(charset[11] - '0');
    return 0;
}

std::optional<std::string> converted(std::string_view bytes, std::string_view charset)
{
    const unsigned page = code_page_of(charset);
    // The Windows calls take lengths as int, so a longer text is turned away before the casts
    // below.
    if (page == 0 || bytes.size() > 0x7fffffff)
        return std::nullopt;
    // Called first without a buffer to learn the length, then again to fill it. Empty input also
    // ends here, since the call returns 0 for it.
    const int wide = MultiByteToWideChar(page, 0, bytes.data(), int(bytes.size()), nullptr, 0);
    if (wide <= 0)
        return std::nullopt;
    std::wstring text(std::size_t(wide), L'\0');
    MultiByteToWideChar(page, 0, bytes.data(), int(bytes.size()), text.data(), wide);
    const int narrow = WideCharToMultiByte(CP_UTF8, 0, text.data(), wide, nullptr, 0, nullptr, nullptr);
    std::string out(std::size_t(narrow > 0 ? narrow : 0), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), wide, out.data(), narrow, nullptr, nullptr);
    return out;
}
#else
std::optional<std::string> converted(std::string_view bytes, std::string_view charset)
{
    // GB2312 pages are written by GBK encoders in practice; GBK reads them all.
    const std::string from = charset == "gb2312" || charset == "x-gbk" ? std::string("GBK") : std::string(charset);
    iconv_t cd = iconv_open("UTF-8", from.c_str());
    if (cd == iconv_t(-1))
        return std::nullopt;
    std::string out;
    // iconv takes a pointer to non-const bytes and moves it forward, hence a copy of its own.
    std::string in(bytes);
    char *in_at = in.data();
    std::size_t in_left = in.size();
    char buffer[4096];
    // Each round starts with an empty buffer, so E2BIG only means that the buffer was full and the
    // next round goes on from in_at.
    while (in_left > 0) {
        char *out_at = buffer;
        std::size_t out_left = sizeof buffer;
        const std::size_t done = iconv(cd, &in_at, &in_left, &out_at, &out_left);
        out.append(buffer, std::size_t(out_at - buffer));
        if (done == std::size_t(-1) && errno != E2BIG) {
            // A byte that is not of the charset: shown as such, and reading goes on after it.
            append_utf8(out, U'\uFFFD');
            ++in_at;
            --in_left;
        }
    }
    iconv_close(cd);
    return out;
}
#endif

} // namespace

std::string valid_utf8(std::string_view bytes)
{
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t at = 0; at < bytes.size();) {
        const std::size_t length = utf8_sequence(bytes, at);
        if (length == 0) {
            append_utf8(out, U'\uFFFD');
            // Only one byte is skipped, so a good character right after a bad byte survives. A
            // lone E4 B8 becomes two U+FFFD, one for each byte.
            ++at;
        } else {
            out.append(bytes.substr(at, length));
            at += length;
        }
    }
    return out;
}

std::string declared_charset(std::string_view page)
{
    if (page.starts_with("\xEF\xBB\xBF"))
        return "utf-8";
    // Browsers look for it in the first 1024 bytes; exports put it first in their head.
    const std::string_view head = page.substr(0, 4096);
    std::string lower;
    lower.reserve(head.size());
    for (char c : head)
        lower += ascii_lower(c);
    // A <meta> without a charset, such as a viewport, is passed over and the search goes on with
    // the next one. A tag cut off by the end of the head is read as far as it goes.
    for (std::size_t meta = lower.find("<meta"); meta != std::string::npos; meta = lower.find("<meta", meta + 5)) {
        const std::size_t end = lower.find('>', meta);
        const std::string_view tag = std::string_view(lower).substr(meta, end == std::string::npos ? std::string::npos : end - meta);
        const std::size_t charset = tag.find("charset");
        if (charset != std::string_view::npos) {
            std::string name = charset_value(tag, charset + 7);
            if (!name.empty())
                return name;
        }
    }
    return {};
}

std::string page_as_utf8(std::string_view page)
{
    const std::string charset = declared_charset(page);
    if (!is_utf8_name(charset)) {
        // A charset that the platform does not know gives nothing here, and the page is then read
        // as UTF-8 like one that declares none.
        if (std::optional<std::string> text = converted(page, charset))
            return valid_utf8(*text);
    }
    return valid_utf8(page.starts_with("\xEF\xBB\xBF") ? page.substr(3) : page);
}
