/*
 * Looks up a file's content type by its extension in a fixed table, trying the entries in order;
 * without a match the answer is the generic binary type.
 */
#include "common/content_types.h"

#include "common/ascii.h"

#include <array>
#include <utility>

namespace {

// Extensions stand without their dot. Keep the count equal to the entries: a larger one leaves
// empty pairs at the end, and a name ending in a dot would then match an empty extension and get
// an empty type.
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

} // namespace

std::string_view content_type_for(std::string_view file_name)
{
    const auto dot = file_name.rfind('.');
    // A dot followed by a slash belongs to a folder: "v1.2/readme" has no extension, while
    // "v1.2/app.min.JS" gives "JS" and so text/javascript.
    if (dot != std::string_view::npos && file_name.find('/', dot) == std::string_view::npos) {
        const std::string_view ext = file_name.substr(dot + 1);
        for (const auto &[known, type] : CONTENT_TYPES) {
            if (ascii_iequals(ext, known))
                return type;
        }
    }
    return "application/octet-stream";
}
