/*
 * Turns a request's target into a name below the served root, and builds URLs back from such
 * names. The path is cut out of the target, decoded once, then split and judged segment by
 * segment; outside Windows it can then be resolved on disk and compared with the root. Decoding
 * must come before the judging, since "%2e%2e" is seen as ".." only once decoded. The functions
 * share no state, and the parsing ones answer nullopt for input they refuse.
 */
#include "worker/url_path.h"

#include <algorithm>

#include "common/hex_digit.h"
#include "common/program_folder.h"
#include "worker/http_fields.h"

#include <cctype>
#include <string>
#include <system_error>

namespace fs = std::filesystem;

namespace {

#ifdef _WIN32
bool is_windows_device_name(std::string_view segment)
{
    // Judged up to the first dot, so "nul.txt" counts as "NUL"; without a dot the whole segment is
    // taken.
    const std::string_view stem = segment.substr(0, segment.find('.'));
    std::string upper;
    for (char c : stem)
        upper += char(std::toupper(static_cast<unsigned char>(c)));
    // "con .txt" leaves "CON " here, which would match no name with its blank.
    while (!upper.empty() && upper.back() == ' ')
        upper.pop_back();
    if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL" || upper == "CONIN$"
        || upper == "CONOUT$")
        return true;
    return upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT"))
        && upper[3] >= '0' && upper[3] <= '9';
}
#endif

// Expects one segment, already decoded and split at the slashes; the caller skips empty ones and
// "." itself.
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
// Compares whole components: "/srv/site2" is not within "/srv/site", though a plain string prefix
// would match. The root counts as within itself. Both paths must be canonical already, as nothing
// is resolved here.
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

std::optional<std::string_view> origin_form(std::string_view target)
{
    if (target.starts_with('/'))
        return target;
    for (std::string_view scheme : {"http://", "https://"}) {
        if (target.size() >= scheme.size() && ascii_iequals(target.substr(0, scheme.size()), scheme)) {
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

// "/a b//c" becomes "/a%20b/c/". `query` is appended untouched, so it must bring its own "?". A
// path that is refused gives "/", like the root.
std::string folder_location(std::string_view decoded_path, std::string_view query)
{
    // Exactly one slash leads, however many the request had: a reference that starts with two
    // would name a host.
    std::string location = "/";
    const std::string relative = relative_request_path(decoded_path).value_or("");
    std::size_t start = 0;
    while (start < relative.size()) {
        std::size_t end = relative.find('/', start);
        if (end == std::string::npos)
            end = relative.size();
        // Encoded by segment because percent_encode would also turn the separating slashes into
        // "%2F".
        location += percent_encode(std::string_view(relative).substr(start, end - start));
        location += '/';
        start = end + 1;
    }
    location += query;
    return location;
}

std::optional<std::string> percent_decode(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '%') {
            if (i + 2 >= text.size())
                return std::nullopt;
            const int hi = hex_digit(text[i + 1]);
            const int lo = hex_digit(text[i + 2]);
            if (hi < 0 || lo < 0)
                return std::nullopt;
            c = char(hi * 16 + lo);
            i += 2;
        }
        // Tested after decoding, so a raw zero byte and "%00" are both refused; a path handed on
        // as a C string would end there.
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
    // Unsigned, so that bytes from 0x80 up index HEX correctly: 0xC3 becomes "%C3".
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

// The root gives an empty string, not nullopt, so callers must tell the two apart. "/a//./b/"
// gives "a/b": the trailing slash is lost.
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
        if (segment.empty() || segment == ".")
            continue;
        // Any ".." refuses the whole path, even "/a/../b", which would stay inside.
        if (!segment_is_safe(segment))
            return std::nullopt;
        if (!relative.empty())
            relative += '/';
        relative += segment;
    }
    return relative;
}

#ifndef _WIN32
std::optional<fs::path> resolve_request_path(const fs::path &root, std::string_view decoded_path)
{
    const std::optional<std::string> relative = relative_request_path(decoded_path);
    if (!relative)
        return std::nullopt;
    std::error_code ec;
    // canonical() resolves every symbolic link, so a link that points outside is caught below.
    const fs::path real = fs::canonical(root / path_from_utf8(*relative), ec);
    // A file that does not exist fails in canonical() and gets the same answer as one outside the
    // root.
    if (ec || !is_within(root, real))
        return std::nullopt;
    return real;
}
#endif


// Takes the query without its "?". The first pair with this name and a "=" decides, even if its
// value cannot be decoded; names are compared undecoded.
std::optional<std::string> query_value(std::string_view query, std::string_view name)
{
    while (!query.empty()) {
        const std::size_t end = query.find('&');
        const std::string_view pair = query.substr(0, end);
        if (pair.starts_with(name) && pair.size() > name.size() && pair[name.size()] == '=') {
            std::string value(pair.substr(name.size() + 1));
            // Before decoding, so that an escaped plus survives: "a+b%2Bc" gives "a b+c".
            std::replace(value.begin(), value.end(), '+', ' ');
            return percent_decode(value);
        }
        if (end == std::string_view::npos)
            break;
        query.remove_prefix(end + 1);
    }
    return std::nullopt;
}
