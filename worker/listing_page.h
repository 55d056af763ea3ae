#pragma once
// The page that lists a folder without an index page, and escaping text into HTML.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

std::string html_escape(std::string_view text);

// A folder's entries as (name, is a folder) pairs.
using listing_entries = std::vector<std::pair<std::string, bool>>;
// The HTML listing of a folder, UTF-8, sorted by name ignoring case, folders with a trailing "/".
std::string listing_page(std::string_view url_path, listing_entries entries);
