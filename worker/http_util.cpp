/*
 * Turns the raw texts of a request into checked values and builds the texts of a reply. A request
 * target passes through origin_form, then percent_decode once its query is cut off, then
 * relative_request_path, which settles what the path may name; where it is compiled,
 * resolve_request_path adds a check against the real folder on disk. Decoding has to come before
 * the path check, because an encoded slash or dot counts only once decoded. The functions keep no
 * state between calls and report unfit input through their return values.
 */
#include "worker/http_util.h"

#include "common/program_folder.h"
#include "common/utc_time.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <system_error>

namespace fs = std::filesystem;

namespace {

int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Changes ASCII letters only, whatever the locale, so the bytes of UTF-8 names pass through
// unchanged.
char ascii_lower(char c)
{
    return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
}

bool iequals(std::string_view a, std::string_view b)
{
    return a.size() == b.size()
        && std::equal(a.begin(), a.end(), b.begin(),
                      [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

// Extensions stand without their dot. The array's size must match the entries: a missing one would
// leave an empty extension with an empty type, which a name ending in a dot would match.
constexpr std::array<std::pair<std::string_view, std::string_view>, 37> CONTENT_TYPES{{
    {"html", "text/html"},         {"htm", "text/html"},
    {"css", "text/css"},           {"js", "text/javascript"},
    {"mjs", "text/javascript"},    {"json", "application/json"},
    {"map", "application/json"},   {"txt", "text/plain"},
    {"xml", "application/xml"},    {"svg", "image/svg+xml"},
    {"png", "image/png"},          {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},        {"gif", "image/gif"},
    {"webp", "image/webp"},        {"ico", "image/x-icon"},
    {"bmp", "image/bmp"},          {"avif", "image/avif"},
    {"woff", "font/woff"},         {"woff2", "font/woff2"},
    {"ttf", "font/ttf"},           {"otf", "font/otf"},
    {"eot", "application/vnd.ms-fontobject"},
    {"mp4", "video/mp4"},          {"webm", "video/webm"},
    {"mp3", "audio/mpeg"},         {"wav", "audio/wav"},
    {"ogg", "audio/ogg"},          {"m4a", "audio/mp4"},
    {"pdf", "application/pdf"},    {"wasm", "application/wasm"},
    {"csv", "text/csv"},           {"md", "text/markdown"},
    {"zip", "application/zip"},    {"manifest", "text/cache-manifest"},
    {"webmanifest", "application/manifest+json"},
    {"apng", "image/apng"},
}};

constexpr std::array<const char *, 7> WEEKDAYS{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<const char *, 12> MONTHS{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Days since 1970-01-01 of a civil date (Howard Hinnant's algorithm); avoids timegm, which Windows lacks.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d)
{
    // Starting the year in March puts the leap day last, so the month formula below needs no leap
    // year case.
    y -= m <= 2;
    // Division rounds towards zero, so a negative year is first moved down by 399 to land in the
    // era below: year -1 gives era -1, not 0.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = unsigned(y - era * 400);
    // The month becomes 0 for March up to 11 for February, and (153 * month + 2) / 5 is the number
    // of days before it: 0 for March, 31 for April, 61 for May.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // An era of 400 years has 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01.
    return era * 146097 + std::int64_t(doe) - 719468;
}

#ifdef _WIN32
bool is_windows_device_name(std::string_view segment)
{
    // A device name keeps its meaning with an extension, so only the part before the first dot is
    // compared: "nul.txt" is refused as NUL.
    const std::string_view stem = segment.substr(0, segment.find('.'));
    std::string upper;
    for (char c : stem)
        upper += char(std::toupper(static_cast<unsigned char>(c)));
    // Blanks before the dot do not make another name either, so "con .txt" is still CON.
    while (!upper.empty() && upper.back() == ' ')
        upper.pop_back();
    if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL" || upper == "CONIN$"
        || upper == "CONOUT$")
        return true;
    return upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT"))
        && upper[3] >= '0' && upper[3] <= '9';
}
#endif

// Judges one decoded path segment, without its slashes. Outside Windows a backslash or colon is an
// ordinary character of a file name, so only ".." is refused there.
bool segment_is_safe(std::string_view segment)
{
    if (segment == "..")
        return false;
#ifdef _WIN32
    // Backslashes, drive letters, alternate data streams and device names all lead elsewhere.
    if (segment.find_first_of("\\:") != std::string_view::npos)
        return false;
    if (is_windows_device_name(segment))
        return false;
    // Windows drops trailing dots and blanks, so "..." and ".. " would act as "..".
    if (segment.find_first_not_of(". ") == std::string_view::npos)
        return false;
#endif
    return true;
}

#ifndef _WIN32
// Compares whole path components, not characters, so "/srv/site-old" is not within "/srv/site".
// The root itself counts as within. Both paths must already be free of links and "..", and the
// root must not end in a slash, which would add an empty last component that matches no file's
// path.
bool is_within(const fs::path &root, const fs::path &candidate)
{
    auto r = root.begin();
    auto c = candidate.begin();
    for (; r != root.end(); ++r, ++c) {
        if (c == candidate.end() || *r != *c)
            return false;
    }
    return true;
}
#endif

} // namespace

std::string_view trim_blanks(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

std::optional<std::string_view> origin_form(std::string_view target)
{
    if (target.starts_with('/'))
        return target;
    for (std::string_view scheme : {"http://", "https://"}) {
        if (target.size() >= scheme.size() && iequals(target.substr(0, scheme.size()), scheme)) {
            const std::string_view rest = target.substr(scheme.size());
            const std::size_t path_at = rest.find_first_of("/?#");
            if (path_at == std::string_view::npos)
                return std::string_view("/");
            if (rest[path_at] != '/')
                return std::nullopt; // "http://host?x" has no path to serve
            return rest.substr(path_at);
        }
    }
    return std::nullopt;
}

// The address of a folder with its closing slash, which relative links on its page need: "/a b"
// with the query "?x=1" gives "/a%20b/?x=1". The query is appended unchanged, so it must bring its
// own question mark.
std::string folder_location(std::string_view decoded_path, std::string_view query)
{
    std::string location = "/";
    // Rebuilding the path from its segments leaves exactly one leading slash; a browser would take
    // "//name/" for another host. A path that is refused leads to the root.
    const std::string relative = relative_request_path(decoded_path).value_or("");
    std::size_t start = 0;
    while (start < relative.size()) {
        std::size_t end = relative.find('/', start);
        if (end == std::string::npos)
            end = relative.size();
        // Segments are encoded one at a time because percent_encode would turn the slashes between
        // them into %2F.
        location += percent_encode(std::string_view(relative).substr(start, end - start));
        location += '/';
        start = end + 1;
    }
    location += query;
    return location;
}

// Decodes once only, so "%2541" becomes "%41" and stays so; a plus sign is left alone. A cut-off
// or non-hex escape makes the whole text invalid.
std::optional<std::string> percent_decode(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '%') {
            if (i + 2 >= text.size())
                return std::nullopt;
            const int hi = hex_value(text[i + 1]);
            const int lo = hex_value(text[i + 2]);
            if (hi < 0 || lo < 0)
                return std::nullopt;
            c = char(hi * 16 + lo);
            i += 2;
        }
        // Refused whether written plainly or as %00, since file functions that take C strings
        // would stop there and open a different name from the one checked.
        if (c == '\0')
            return std::nullopt;
        out += c;
    }
    return out;
}

std::string percent_encode(std::string_view text)
{
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    // The bytes are taken as unsigned: isalnum is undefined for negative values, and the shift
    // below needs an index from 0 to 15. The two bytes of a UTF-8 "é" become "%C3%A9".
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += char(c);
        } else {
            out += '%';
            out += HEX[c >> 4];
            out += HEX[c & 15];
        }
    }
    return out;
}

// Both kinds of quotes are replaced too, so the result fits in an attribute's value as well as in
// text. Escaping a text twice would show the entities themselves.
std::string html_escape(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out += c;
        }
    }
    return out;
}

std::string_view content_type_for(std::string_view file_name)
{
    const auto dot = file_name.rfind('.');
    // A dot counts only in the last part of a path: "v1.2/readme" has no extension and gets the
    // general type, while "photo.JPG" is found as jpg.
    if (dot != std::string_view::npos && file_name.find('/', dot) == std::string_view::npos) {
        const std::string_view ext = file_name.substr(dot + 1);
        for (const auto &[known, type] : CONTENT_TYPES) {
            if (iequals(ext, known))
                return type;
        }
    }
    return "application/octet-stream";
}

// Equal stamp and size give the same tag. A negative stamp is printed as its unsigned 64-bit form,
// so the text still has just the one hyphen.
std::string entity_tag(std::int64_t change_stamp, std::uint64_t size)
{
    char text[48];
    std::snprintf(text, sizeof text, "\"%llx-%llx\"", static_cast<unsigned long long>(change_stamp),
                  static_cast<unsigned long long>(size));
    return text;
}

std::string http_date(std::time_t when)
{
    const std::tm tm = utc_time(when);
    char text[40];
    // Names come from the tables rather than strftime, whose names follow the locale while HTTP
    // wants English ones.
    std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", WEEKDAYS[tm.tm_wday],
                  tm.tm_mday, MONTHS[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                  tm.tm_sec);
    return text;
}

std::optional<std::time_t> parse_http_date(std::string_view text)
{
    // IMF-fixdate only ("Sun, 06 Nov 1994 08:49:37 GMT"): what every current browser sends back.
    if (text.size() != 29 || text.substr(3, 2) != ", " || text.substr(25) != " GMT")
        return std::nullopt;
    auto number = [&](std::size_t at, std::size_t len) -> int {
        int v = 0;
        for (std::size_t i = at; i < at + len; ++i) {
            if (text[i] < '0' || text[i] > '9')
                return -1;
            v = v * 10 + (text[i] - '0');
        }
        return v;
    };
    const int day = number(5, 2), year = number(12, 4), hour = number(17, 2),
              minute = number(20, 2), second = number(23, 2);
    int month = -1;
    for (int m = 0; m < 12; ++m) {
        if (text.substr(8, 3) == MONTHS[m])
            month = m + 1;
    }
    if (day < 1 || day > 31 || year < 0 || month < 0 || hour < 0 || hour > 23 || minute < 0
        || minute > 59 || second < 0 || second > 60 || text[7] != ' ' || text[11] != ' '
        || text[16] != ' ' || text[19] != ':' || text[22] != ':')
        return std::nullopt;
    // The day count is 64 bits wide, so the multiplication does not overflow an int for dates
    // after 2038.
    return std::time_t(days_from_civil(year, unsigned(month), unsigned(day)) * 86400
                       + hour * 3600 + minute * 60 + second);
}

// Gives the path below the root without leading, doubled or closing slashes: "/a//./b/" becomes
// "a/b". The root itself gives an empty text, which differs from nothing, the answer for a refused
// path. A ".." is refused, not resolved, even where it would stay inside, as in "/a/../b".
std::optional<std::string> relative_request_path(std::string_view decoded_path)
{
    if (decoded_path.empty() || decoded_path.front() != '/')
        return std::nullopt;
    std::string relative;
    std::size_t start = 1;
    while (start <= decoded_path.size()) {
        std::size_t end = decoded_path.find('/', start);
        if (end == std::string_view::npos)
            end = decoded_path.size();
        const std::string_view segment = decoded_path.substr(start, end - start);
        start = end + 1;
        // This must come before the check below, which on Windows refuses a segment made only of
        // dots and blanks and so would refuse ".".
        if (segment.empty() || segment == ".")
            continue;
        if (!segment_is_safe(segment))
            return std::nullopt;
        if (!relative.empty())
            relative += '/';
        relative += segment;
    }
    return relative;
}

#ifndef _WIN32
// Gives the real path of something that exists within `root`, which must be canonical itself for
// the comparison to hold. A missing file and one outside the root both give nothing, so a caller
// cannot tell them apart.
std::optional<fs::path> resolve_request_path(const fs::path &root, std::string_view decoded_path)
{
    const std::optional<std::string> relative = relative_request_path(decoded_path);
    if (!relative)
        return std::nullopt;
    std::error_code ec;
    // canonical() resolves every symbolic link, so a link that points outside is caught below.
    const fs::path real = fs::canonical(root / path_from_utf8(*relative), ec);
    if (ec || !is_within(root, real))
        return std::nullopt;
    return real;
}
#endif

// Sets `first` and `last`, both inclusive, only when it returns part; otherwise they keep what
// they held.
range_result parse_range(std::string_view header, std::uint64_t size, std::uint64_t &first,
                         std::uint64_t &last)
{
    header = trim_blanks(header);
    if (header.size() < 6 || !iequals(header.substr(0, 6), "bytes="))
        return range_result::whole;
    const std::string_view ranges = trim_blanks(header.substr(6));
    if (ranges.find(',') != std::string_view::npos)
        return range_result::whole;
    const auto dash = ranges.find('-');
    if (dash == std::string_view::npos)
        return range_result::whole;
    auto parse_number = [](std::string_view s, std::uint64_t &out) {
        if (s.empty() || s.size() > 19)
            return false;
        out = 0;
        for (char c : s) {
            if (c < '0' || c > '9')
                return false;
            out = out * 10 + std::uint64_t(c - '0');
        }
        return true;
    };
    const std::string_view a = trim_blanks(ranges.substr(0, dash)), b = trim_blanks(ranges.substr(dash + 1));
    std::uint64_t x = 0, y = 0;
    // "bytes=-0" asks for no bytes and an empty file has none to give, so both are unsatisfiable;
    // a lone "-" has no number and is served whole.
    if (a.empty()) { // the last y bytes
        if (!parse_number(b, y))
            return range_result::whole;
        if (y == 0 || size == 0)
            return range_result::unsatisfiable;
        first = y >= size ? 0 : size - y;
        last = size - 1;
        return range_result::part;
    }
    if (!parse_number(a, x))
        return range_result::whole;
    if (b.empty()) {
        // An empty file would make size - 1 wrap; the 0 stands in until the check below finds that
        // no start lies within it.
        y = size == 0 ? 0 : size - 1;
    } else if (!parse_number(b, y) || y < x) {
        return range_result::whole;
    }
    // Checked after the syntax, so "bytes=2000-1500" of a 1000-byte file is malformed and served
    // whole, while "bytes=2000-" is unsatisfiable.
    if (x >= size)
        return range_result::unsatisfiable;
    first = x;
    last = std::min(y, size - 1);
    return range_result::part;
}

// Builds the HTML page of a folder's entries, sorting its own copy of them without regard to ASCII
// case. Its links are relative, so the page must be served at an address that ends in a slash, or
// they would lead to the folder above.
std::string listing_page(std::string_view url_path, listing_entries entries)
{
    std::sort(entries.begin(), entries.end(), [](const auto &a, const auto &b) {
        return std::lexicographical_compare(
            a.first.begin(), a.first.end(), b.first.begin(), b.first.end(),
            [](char x, char y) {
                // Bytes compared unsigned, so that UTF-8 names sort after ASCII ones.
                return static_cast<unsigned char>(ascii_lower(x)) < static_cast<unsigned char>(ascii_lower(y));
            });
    });
    const std::string title = html_escape(url_path);
    std::string page;
    page.reserve(256 + entries.size() * 96);
    page += "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\">"
            "<meta name=\"viewport\" content=\"width=device-width\"><title>";
    page += title;
    page += "</title></head>\n<body>\n<h1>";
    page += title;
    page += "</h1>\n<hr>\n<ul>\n";
    if (url_path != "/")
        page += "<li><a href=\"../\">../</a></li>\n";
    for (const auto &[name, is_folder] : entries) {
        page += "<li><a href=\"";
        // A name is encoded for the link and escaped for the text. Encoding also covers the colon,
        // so that a file called "a:b" is not read as a link with the scheme "a".
        page += percent_encode(name);
        if (is_folder)
            page += '/';
        page += "\">";
        page += html_escape(name);
        if (is_folder)
            page += '/';
        page += "</a></li>\n";
    }
    page += "</ul>\n<hr>\n</body></html>\n";
    return page;
}
