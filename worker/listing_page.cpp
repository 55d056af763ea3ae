/*
 * Builds a folder's listing page from its entries. Each name goes out twice, percent-encoded in
 * the link and HTML-escaped in the visible text, as the two places reserve different characters.
 * Links are relative, so the page's URL must end in a slash: under /docs, a.html would lead to
 * /a.html.
 */
#include "worker/listing_page.h"

#include "worker/http_fields.h"
#include "worker/url_path.h"

#include <algorithm>

std::string html_escape(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    // One pass over the input, so the ampersand that begins each replacement is not escaped again.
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

std::string listing_page(std::string_view url_path, listing_entries entries)
{
    // Names that differ only in case compare equal and may come out in either order.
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
        page += percent_encode(name);
        // Added after the encoding, which would turn the slash into %2F.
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
