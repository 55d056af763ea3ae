#pragma once
// Request paths: decoding and encoding them, and keeping what they name inside the served folder.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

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

// The path below the served folder that a decoded URL path ("/a/b.html") names, as "a/b.html" ("" for
// the folder itself). Nothing when a segment could lead elsewhere: "..", or on Windows a drive,
// a device name or a backslash. Symbolic links are the caller's to check.
std::optional<std::string> relative_request_path(std::string_view decoded_path);

// The value of a parameter of a query ("a=1&b=2", after the "?"), "+" read as a blank and
// percent-decoded; nothing when it is not there or is malformed.
std::optional<std::string> query_value(std::string_view query, std::string_view name);

#ifndef _WIN32
// Maps a decoded URL path ("/a/b.html") to a file below root (a canonical folder). Nothing when the
// path could name anything outside root, through ".." or a symbolic link. (Windows cannot rely on
// canonical(), which does not resolve links there.)
std::optional<std::filesystem::path> resolve_request_path(const std::filesystem::path &root,
                                                          std::string_view decoded_path);
#endif
