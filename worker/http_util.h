#pragma once
// The parts of the file server that need no sockets: decoding request paths, keeping them inside
// the served folder, and the texts of headers and pages.
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Without the blanks and tabs around it, as header values are compared.
std::string_view trim_blanks(std::string_view text);

// The path and query of a request target, in origin form ("/a?b") or absolute form
// ("http://host:port/a?b", which the HTTP rules ask servers to accept); nothing for other forms.
std::optional<std::string_view> origin_form(std::string_view target);

// Where a folder's URL without its trailing slash is sent: its decoded path, segment by segment
// percent-encoded, with a slash at the end, then the query. Always a path on this server: never
// "//host" nor anything a browser could read as another host.
std::string folder_location(std::string_view decoded_path, std::string_view query);

// Percent-decodes a URL path; nothing on a malformed escape or an encoded NUL.
std::optional<std::string> percent_decode(std::string_view text);

// Encodes everything but unreserved characters, so the result is safe inside an href and a URL path.
std::string percent_encode(std::string_view text);

std::string html_escape(std::string_view text);

// Content type by file extension, case-insensitive; no charset parameter on purpose: exported
// pages may declare a legacy encoding themselves, and a header charset would override it.
std::string_view content_type_for(std::string_view file_name);

std::string http_date(std::time_t when);

// A strong validator for a file's content: its change stamp (times finer than seconds, so that a
// file exported twice within a second at the same size still gets a new one) and its size.
std::string entity_tag(std::int64_t change_stamp, std::uint64_t size);
std::optional<std::time_t> parse_http_date(std::string_view text);

// The path below the served folder that a decoded URL path ("/a/b.html") names, as "a/b.html" ("" for
// the folder itself). Nothing when a segment could lead elsewhere: "..", or on Windows a drive,
// a device name or a backslash. Symbolic links are the caller's to check.
std::optional<std::string> relative_request_path(std::string_view decoded_path);

#ifndef _WIN32
// Maps a decoded URL path ("/a/b.html") to a file below root (a canonical folder). Nothing when the
// path could name anything outside root, through ".." or a symbolic link. (Windows cannot rely on
// canonical(), which does not resolve links there.)
std::optional<std::filesystem::path> resolve_request_path(const std::filesystem::path &root,
                                                          std::string_view decoded_path);
#endif

enum class range_result { whole, part, unsatisfiable };
// A single byte range of a Range header against a file of the given size. Anything that is not a
// single well-formed bytes range is served whole, as the HTTP rules allow.
range_result parse_range(std::string_view header, std::uint64_t size, std::uint64_t &first,
                         std::uint64_t &last);

// A folder's entries as (name, is a folder) pairs.
using listing_entries = std::vector<std::pair<std::string, bool>>;
// The HTML listing of a folder, UTF-8, sorted by name ignoring case, folders with a trailing "/".
std::string listing_page(std::string_view url_path, listing_entries entries);
