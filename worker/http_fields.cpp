/*
 * Converts between HTTP header texts and the values behind them: dates to and from seconds since
 * 1970, a file's stamp and size to a validator, and a Range header to byte offsets. The functions
 * share no state, only the month names, which serve both writing and reading a date. Input that
 * does not fit comes back as an empty optional or as a range_result, without an exception.
 */
#include "worker/http_fields.h"

#include "common/utc_time.h"

#include <algorithm>
#include <array>
#include <cstdio>

namespace {

constexpr std::array<const char *, 7> WEEKDAYS{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<const char *, 12> MONTHS{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Days since 1970-01-01 of a civil date (Howard Hinnant's algorithm); avoids timegm, which Windows lacks.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d)
{
    // The year is counted from March, so January and February belong to the year before and a leap
    // day falls at its very end, where it shifts no other month.
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = unsigned(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // For 1970-01-01 the year becomes 1969, era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 +
    // 135080 is 719468, so the result is 0.
    return era * 146097 + std::int64_t(doe) - 719468;
}

} // namespace

std::string_view trim_blanks(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

std::string entity_tag(std::int64_t change_stamp, std::uint64_t size)
{
    char text[48];
    // Two 64-bit numbers take at most 32 hex digits, so the text fits with its quotes, hyphen and
    // terminator; the quotes are part of the tag.
    std::snprintf(text, sizeof text, "\"%llx-%llx\"", static_cast<unsigned long long>(change_stamp),
                  static_cast<unsigned long long>(size));
    return text;
}

std::string http_date(std::time_t when)
{
    const std::tm tm = utc_time(when);
    char text[40];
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
    // Gives -1 for any character that is not a digit, which the range checks below then refuse.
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
    // Second 60 is let through for leap seconds and counts as the first second of the next minute.
    // The weekday's name is not compared with the date.
    if (day < 1 || day > 31 || year < 0 || month < 0 || hour < 0 || hour > 23 || minute < 0
        || minute > 59 || second < 0 || second > 60 || text[7] != ' ' || text[11] != ' '
        || text[16] != ' ' || text[19] != ':' || text[22] != ':')
        return std::nullopt;
    return std::time_t(days_from_civil(year, unsigned(month), unsigned(day)) * 86400
                       + hour * 3600 + minute * 60 + second);
}

range_result parse_range(std::string_view header, std::uint64_t size, std::uint64_t &first,
                         std::uint64_t &last)
{
    header = trim_blanks(header);
    if (header.size() < 6 || !ascii_iequals(header.substr(0, 6), "bytes="))
        return range_result::whole;
    const std::string_view ranges = trim_blanks(header.substr(6));
    if (ranges.find(',') != std::string_view::npos)
        return range_result::whole;
    const auto dash = ranges.find('-');
    if (dash == std::string_view::npos)
        return range_result::whole;
    // At most 19 digits are taken, since 9999999999999999999 still fits in 64 bits and a longer
    // number might wrap round.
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
    if (a.empty()) { // the last y bytes
        if (!parse_number(b, y))
            return range_result::whole;
        if (y == 0 || size == 0)
            return range_result::unsatisfiable;
        // With size 1000, "bytes=-200" gives 800 to 999, and "bytes=-5000" the whole file as a
        // part, 0 to 999.
        first = y >= size ? 0 : size - y;
        last = size - 1;
        return range_result::part;
    }
    if (!parse_number(a, x))
        return range_result::whole;
    if (b.empty()) {
        y = size == 0 ? 0 : size - 1;
    } else if (!parse_number(b, y) || y < x) {
        return range_result::whole;
    }
    if (x >= size)
        return range_result::unsatisfiable;
    first = x;
    // Both ends are inclusive. The check above has ruled out size 0, so size - 1 cannot wrap;
    // "bytes=900-2000" of 1000 bytes ends at 999.
    last = std::min(y, size - 1);
    return range_result::part;
}

