#pragma once
// What changed between two kept versions of an export, as a colleague reads it: the pages that
// changed, came or went, each with its title, and a change to something many pages load (a
// stylesheet, a script, a shared picture) named once with the pages it touches, rather than
// flagging every one of them. Which page loads what comes from the pages themselves (what their
// HTML and stylesheets name) and from what the pages were seen to load in a browser.
#include "common/version_store.h"

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

// What one file names: a page's title, and the paths it refers to (decoded, from the export's
// root, "/img/a.png"), for a page or a stylesheet. Kept by content, so that it is read once.
struct file_references {
    std::string title;
    std::vector<std::string> paths;
};

// Reads what `content`, kept at `path` ("/a/b.html"), names.
file_references read_references(std::string_view content, std::string_view path);

// Whether a path names a page ("/a.html", "/b.htm").
bool is_page_path(std::string_view path);

struct changed_page {
    std::string path; // "/首页.html"
    std::string title;
};

// A changed file that more than one page loads, named once, with the pages it touches (as many as
// a colleague would look through).
struct shared_change {
    std::string path;
    std::size_t pages = 0;
    std::vector<changed_page> touched;
};

// Pages of a shared change listed at most.
inline constexpr std::size_t MOST_PAGES_LISTED = 500;

struct version_changes {
    std::vector<changed_page> changed; // their own file, or something only they load
    std::vector<changed_page> added;
    std::vector<changed_page> removed;
    std::vector<shared_change> shared;
    // Changed, added or removed files that no page is known to load.
    std::vector<std::string> others;
    // How many pages look different: every page above, and every page a shared change touches.
    std::size_t pages_touched = 0;
    // How many pages changed themselves (changed, added or removed), and how many a shared change
    // touches besides.
    std::size_t own_pages = 0;
    std::size_t shared_pages = 0;
};

// What changed, as a colleague reads it: the pages that changed themselves, and the files many
// pages share told apart ("有 2 个页面变了，另有 1 个共用文件改了（影响 44 个页面）").
std::string changes_summary(const version_changes &changes);

// Pages and stylesheets larger than this are not read for what they name.
inline constexpr std::uint64_t LARGEST_READ_FOR_REFERENCES = 4 * 1024 * 1024;

// Reads a kept file's content: nothing when it is gone or too large to be a page or a stylesheet.
using content_reader = std::function<std::optional<std::string>(const kept_file &)>;

// What files name, by their content's object: pages are read once whatever the versions.
class references_cache {
public:
    std::shared_ptr<const file_references> of(const kept_file &file, const content_reader &read);

private:
    std::map<std::string, std::shared_ptr<const file_references>> by_object_;
};

// What the pages were seen to load in a browser ("/a.html" → its paths).
using seen_loads = std::map<std::string, std::set<std::string>>;

version_changes changes_between(const std::vector<kept_file> &before, const std::vector<kept_file> &after,
                                references_cache &cache, const content_reader &read, const seen_loads &seen = {});
