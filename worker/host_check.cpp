/*
 * Turns the host a request names into a yes or no: it is accepted as an IP address, as localhost,
 * or as a name on a list built from the system's own names and a blank-separated string of further
 * ones. Names go through the same lowering before they are stored or compared, so a plain
 * comparison is enough. A separate check decides whether a host is well-formed enough to be
 * offered as a name.
 */
#include "worker/host_check.h"

#include <algorithm>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#else
#include <arpa/inet.h>
#include <unistd.h>
#endif

namespace {

std::string lower_name(std::string_view name)
{
    // Only ASCII letters are lowered, whatever the locale, and dots at the end go: "PC.Example."
    // becomes "pc.example", and "." becomes empty, which callers must expect.
    std::string lower(name);
    for (char &c : lower)
        c = char(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    while (!lower.empty() && lower.back() == '.')
        lower.pop_back();
    return lower;
}

void add_name(std::vector<std::string> &names, std::string_view name)
{
    const std::string lower = lower_name(name);
    if (lower.empty())
        return;
    // The name is kept both bare and with ".local" after it, each once.
    for (const std::string &form : {lower, lower + ".local"})
        if (std::find(names.begin(), names.end(), form) == names.end())
            names.push_back(form);
}

bool is_address(int family, const std::string &text)
{
    // Sixteen bytes hold the larger of the two forms, an IPv6 address; IPv4 fills four.
    unsigned char bytes[16];
    return inet_pton(family, text.c_str(), bytes) == 1;
}

bool digits_only(std::string_view text)
{
    // True for empty text as well, so a host ending in a bare ":" passes the port checks.
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

} // namespace

std::vector<std::string> this_computers_names()
{
    std::vector<std::string> names;
#ifdef _WIN32
    for (COMPUTER_NAME_FORMAT format : {ComputerNameDnsHostname, ComputerNameDnsFullyQualified, ComputerNameNetBIOS}) {
        wchar_t name[256];
        DWORD size = DWORD(std::size(name));
        if (!GetComputerNameExW(format, name, &size))
            continue;
        char utf8[1024];
        // On success `size` has become the length without the terminating null, so the converted
        // text has none either and is taken by `length`.
        const int length = WideCharToMultiByte(CP_UTF8, 0, name, int(size), utf8, int(sizeof utf8), nullptr, nullptr);
        if (length > 0)
            add_name(names, std::string_view(utf8, std::size_t(length)));
    }
#else
    // Zeroed, with its last byte withheld from the call, so the name ends in a null even if it was
    // cut short.
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) == 0) {
        add_name(names, name);
        // A fully qualified name also answers by its first label.
        const std::string_view whole(name);
        if (whole.find('.') != std::string_view::npos)
            add_name(names, whole.substr(0, whole.find('.')));
    }
#endif
    return names;
}

std::vector<std::string> names_with(std::string_view added)
{
    std::vector<std::string> names = this_computers_names();
    for (std::size_t at = 0; at < added.size();) {
        // The last word has no blank after it and ends at the end of the text; two blanks in a row
        // give an empty word, skipped below.
        const std::size_t blank = std::min(added.find(' ', at), added.size());
        const std::string name = lower_name(added.substr(at, blank - at));
        if (!name.empty() && std::find(names.begin(), names.end(), name) == names.end())
            names.push_back(name);
        at = blank + 1;
    }
    return names;
}

bool host_allowed(std::string_view host, const std::vector<std::string> &names)
{
    if (host.empty())
        return true; // HTTP/1.0 without a Host: no browser page of another site sends that
    std::string_view name = host;
    if (name.front() == '[') {
        const std::size_t close = name.find(']');
        if (close == std::string_view::npos)
            return false;
        const std::string_view rest = name.substr(close + 1);
        if (!rest.empty() && !(rest.front() == ':' && digits_only(rest.substr(1))))
            return false;
        // "[::1]:8080" has its bracket at 4, so "::1" is what gets tested.
        return is_address(AF_INET6, std::string(name.substr(1, close - 1)));
    }
    const std::size_t colon = name.rfind(':');
    if (colon != std::string_view::npos) {
        if (!digits_only(name.substr(colon + 1)))
            return false;
        name = name.substr(0, colon);
    }
    const std::string lower = lower_name(name);
    if (is_address(AF_INET, lower))
        return true;
    // ".localhost" is 10 characters long, so something must stand before the dot.
    if (lower == "localhost" || (lower.size() > 10 && lower.ends_with(".localhost")))
        return true;
    return std::find(names.begin(), names.end(), lower) != names.end();
}

std::optional<std::string> name_to_offer(std::string_view host)
{
    if (host.empty() || host.front() == '[')
        return std::nullopt;
    const std::size_t colon = host.rfind(':');
    const std::string name = lower_name(colon == std::string_view::npos ? host : host.substr(0, colon));
    if (name.empty() || name.size() > 253 || digits_only(std::string_view(name).substr(name.rfind('.') + 1)))
        return std::nullopt;
    // Characters since the last dot: a 64th in one label is refused, as is a dot straight after
    // another or at the start.
    std::size_t label = 0;
    for (const char c : name) {
        const bool letter = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
        if (c == '.') {
            if (label == 0)
                return std::nullopt;
            label = 0;
        } else if (!letter || ++label > 63) {
            return std::nullopt;
        }
    }
    return name;
}
