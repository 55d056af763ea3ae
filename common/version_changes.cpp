/*
 * Works out which pages differ between two kept versions of an export, and which changed files
 * they share. read_references takes a page's title and the files it names, resolve turns each
 * reference into a path from the export's root, and references_cache keeps the result for each
 * content and place. changes_between compares the two file lists by object, follows each page's
 * references through stylesheets, and credits every changed file to the pages that load it.
 * changes_summary puts the counts into one line. Paths carry a leading "/" throughout, while
 * kept_file::path does not, so it is added wherever a kept_file comes in.
 */
#include "common/version_changes.h"

#include "common/hex_digit.h"
#include "common/html_text.h"
#include "common/text_encoding.h"
#include "common/utf8.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <deque>
#include <unordered_map>

namespace {

// ASCII only and independent of the locale, so the bytes of UTF-8 characters pass through
// unchanged.
char lower(char c)
{
    return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}

// Only `text` is lowered; `ending` must already be in lower case.
bool ends_with_lower(std::string_view text, std::string_view ending)
{
    if (text.size() < ending.size())
        return false;
    for (std::size_t i = 0; i < ending.size(); ++i)
        if (lower(text[text.size() - ending.size() + i]) != ending[i])
            return false;
    return true;
}

bool is_stylesheet_path(std::string_view path)
{
    return ends_with_lower(path, ".css");
}

// Finds `word` from `from` on, ignoring ASCII case.
std::size_t find_lower(std::string_view text, std::string_view word, std::size_t from = 0)
{
    // `word` has to be in lower case already. An empty word is never found, so that loops moving
    // on from a match cannot stall.
    if (word.empty() || text.size() < word.size())
        return std::string_view::npos;
    for (std::size_t at = from; at + word.size() <= text.size(); ++at) {
        std::size_t i = 0;
        while (i < word.size() && lower(text[at + i]) == word[i])
            ++i;
        if (i == word.size())
            return at;
    }
    return std::string_view::npos;
}

// Decodes once: "%2541" becomes "%41", not "A". A "%" without two hex digits after it stays as it
// is, as in "100%".
std::string percent_decoded(std::string_view text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() + 0 && hex_digit(text[i + 1]) >= 0 && hex_digit(text[i + 2]) >= 0) {
            out += char(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// A reference as the file gives it, made a path from the export's root; nothing for one that
// leaves the server (another scheme, another host) or names nothing (a fragment alone).
std::optional<std::string> resolve(std::string_view reference, std::string_view from)
{
    // Entities are decoded before the cut at "?" or "#", because a numeric one such as "&#38;"
    // itself contains a "#".
    std::string value = decode_entities(reference);
    while (!value.empty() && std::isspace(static_cast<unsigned char>(value.front())))
        value.erase(value.begin());
    while (!value.empty() && std::isspace(static_cast<unsigned char>(value.back())))
        value.pop_back();
    // The query and fragment go before percent-decoding, so a file name written "a%23b.png" keeps
    // its "#".
    value = value.substr(0, value.find_first_of("?#"));
    if (value.empty() || value.starts_with("//"))
        return std::nullopt;
    const std::size_t colon = value.find(':');
    if (colon != std::string::npos && value.find('/') > colon)
        return std::nullopt; // a scheme: http:, data:, javascript:, mailto:
    // From "/pages/home.html", "../css/a.css?v=2" becomes "/pages/../css/a.css" and in the end
    // "/css/a.css". A reference that starts with "/" ignores the folder it stands in.
    std::string joined = value.front() == '/' ? value : std::string(from.substr(0, from.rfind('/') + 1)) + value;
    joined = percent_decoded(joined);
    std::replace(joined.begin(), joined.end(), '\\', '/');
    std::vector<std::string> segments;
    std::size_t at = 0;
    // Empty segments and "." are skipped, so doubled slashes collapse. A ".." at the root does
    // nothing, so the path cannot climb out of the export.
    while (at <= joined.size()) {
        const std::size_t slash = std::min(joined.find('/', at), joined.size());
        const std::string segment = joined.substr(at, slash - at);
        if (segment == "..") {
            if (!segments.empty())
                segments.pop_back();
        } else if (!segment.empty() && segment != ".") {
            segments.push_back(segment);
        }
        at = slash + 1;
    }
    if (segments.empty())
        return std::nullopt;
    std::string path;
    for (const std::string &segment : segments)
        path.append("/").append(segment);
    return path;
}

// The value of an attribute that starts at `at` (just after its "="), and where it ends.
std::string_view attribute_value(std::string_view text, std::size_t &at)
{
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r'))
        ++at;
    if (at >= text.size())
        return {};
    if (text[at] == '"' || text[at] == '\'') {
        const char quote = text[at];
        // Without a closing quote the value is empty and `at` stays on the opening quote, so the
        // caller goes on scanning right behind it and not at the end of the text.
        const std::size_t end = text.find(quote, at + 1);
        if (end == std::string_view::npos)
            return {};
        const std::string_view value = text.substr(at + 1, end - at - 1);
        at = end + 1;
        return value;
    }
    // An unquoted value ends at a blank or at the tag's ">".
    std::size_t end = at;
    while (end < text.size() && !std::isspace(static_cast<unsigned char>(text[end])) && text[end] != '>')
        ++end;
    const std::string_view value = text.substr(at, end - at);
    at = end;
    return value;
}

// References that leave the export, or name nothing, are dropped here without a word.
void add(file_references &refs, std::string_view reference, std::string_view from)
{
    if (std::optional<std::string> path = resolve(reference, from))
        refs.paths.push_back(std::move(*path));
}

// url(…) and @import "…", in a stylesheet or in a page's style.
void read_css_references(std::string_view text, std::string_view from, file_references &refs)
{
    // Goes on from the closing parenthesis each time. An unclosed url( ends this search, as no
    // later one could be closed either.
    for (std::size_t at = find_lower(text, "url("); at != std::string_view::npos; at = find_lower(text, "url(", at)) {
        at += 4;
        const std::size_t end = text.find(')', at);
        if (end == std::string_view::npos)
            break;
        std::string_view value = text.substr(at, end - at);
        while (!value.empty() && (value.front() == ' ' || value.front() == '"' || value.front() == '\''))
            value.remove_prefix(1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '"' || value.back() == '\''))
            value.remove_suffix(1);
        add(refs, value, from);
        at = end;
    }
    for (std::size_t at = find_lower(text, "@import"); at != std::string_view::npos; at = find_lower(text, "@import", at)) {
        at += 7;
        while (at < text.size() && text[at] == ' ')
            ++at;
        // Only the quoted form is taken here; `@import url(...)` was already found by the loop
        // above.
        if (at < text.size() && (text[at] == '"' || text[at] == '\''))
            add(refs, attribute_value(text, at), from);
    }
}

} // namespace

// Ignores ASCII case, so "INDEX.HTM" is a page too.
bool is_page_path(std::string_view path)
{
    return ends_with_lower(path, ".html") || ends_with_lower(path, ".htm");
}

// For a stylesheet only the paths are filled, in text order and possibly repeated. For a page they
// come sorted and without repeats, together with the title, which stays empty when no complete
// <title> is found.
file_references read_references(std::string_view bytes, std::string_view path)
{
    file_references refs;
    if (is_stylesheet_path(path)) {
        read_css_references(bytes, path, refs);
        return refs;
    }
    // Read in the page's own character set: a GBK export's titles are Chinese, not mojibake.
    const std::string text = page_as_utf8(bytes);
    const std::string_view content = text;
    if (const std::size_t open = find_lower(content, "<title"); open != std::string_view::npos) {
        const std::size_t start = content.find('>', open);
        const std::size_t end = start == std::string_view::npos ? start : find_lower(content, "</title", start);
        if (end != std::string_view::npos)
            refs.title = collapse_blanks(decode_entities(content.substr(start + 1, end - start - 1)));
    }
    // Attributes that load or link something; srcset's candidates are split on commas.
    static constexpr std::string_view NAMES[] = {"src", "href", "poster", "data", "srcset"};
    // Looks for each "=" and reads the attribute's name backwards from it, instead of parsing
    // tags.
    for (std::size_t at = 0; at < content.size(); ++at) {
        if (content[at] != '=')
            continue;
        std::size_t name_end = at;
        while (name_end > 0 && content[name_end - 1] == ' ')
            --name_end;
        std::size_t name_start = name_end;
        while (name_start > 0 && (std::isalnum(static_cast<unsigned char>(content[name_start - 1])) || content[name_start - 1] == '-'))
            --name_start;
        // The name must follow a blank. This passes over `a.href=` in a script and `?src=` in an
        // address.
        if (name_start == 0 || !std::isspace(static_cast<unsigned char>(content[name_start - 1])))
            continue;
        std::string name(content.substr(name_start, name_end - name_start));
        std::transform(name.begin(), name.end(), name.begin(), lower);
        // The whole name is compared, hyphens included, so "data-src" is not taken for "src" or
        // "data".
        if (std::find(std::begin(NAMES), std::end(NAMES), name) == std::end(NAMES))
            continue;
        std::size_t value_at = at + 1;
        const std::string_view value = attribute_value(content, value_at);
        if (name == "srcset") {
            // "a.png 1x, b.png 2x" gives "a.png" and "b.png": each candidate loses its leading
            // spaces and is cut at the next one.
            for (std::size_t from = 0; from < value.size();) {
                std::size_t comma = value.find(',', from);
                if (comma == std::string_view::npos)
                    comma = value.size();
                std::string_view candidate = value.substr(from, comma - from);
                while (!candidate.empty() && candidate.front() == ' ')
                    candidate.remove_prefix(1);
                add(refs, candidate.substr(0, candidate.find(' ')), path);
                from = comma + 1;
            }
        } else {
            add(refs, value, path);
        }
        // Goes on behind the value, so that an "=" inside it is not read as another attribute. One
        // is taken off because the loop adds it again.
        at = value_at > at ? value_at - 1 : at;
    }
    // The whole page is searched, which covers <style> blocks and style attributes alike.
    read_css_references(content, path, refs);
    std::sort(refs.paths.begin(), refs.paths.end());
    refs.paths.erase(std::unique(refs.paths.begin(), refs.paths.end()), refs.paths.end());
    return refs;
}

std::shared_ptr<const file_references> references_cache::of(const kept_file &file, const content_reader &read)
{
    const std::string path = "/" + file.path;
    // The path is part of the key because relative references depend on it: the same content in
    // two folders names different files.
    const std::string key = file.object + "\n" + path;
    if (const auto known = by_object_.find(key); known != by_object_.end())
        return known->second;
    std::shared_ptr<const file_references> made;
    // A content that cannot be read is remembered as one with no title and no references, so
    // callers get an object from here in either case.
    if (std::optional<std::string> content = read(file))
        made = std::make_shared<const file_references>(read_references(*content, path));
    else
        made = std::make_shared<const file_references>();
    // Bounded: an export of thousands of pages read again is slower, never larger.
    if (by_object_.size() > 50000)
        by_object_.clear();
    // The entry is shared, so references a caller still holds stay valid when the cache is
    // emptied.
    by_object_.emplace(key, made);
    return made;
}

version_changes changes_between(const std::vector<kept_file> &before, const std::vector<kept_file> &after,
                                references_cache &cache, const content_reader &read, const seen_loads &seen)
{
    // The maps point into `before` and `after`, which must not change during the call. Of two
    // files with the same path, the first one counts.
    std::unordered_map<std::string, const kept_file *> old_files, new_files;
    for (const kept_file &file : before)
        old_files.emplace("/" + file.path, &file);
    for (const kept_file &file : after)
        new_files.emplace("/" + file.path, &file);

    // A file's references in the version where it is, the newer one first.
    auto references = [&](const std::string &path) -> std::shared_ptr<const file_references> {
        const auto now = new_files.find(path);
        if (now != new_files.end())
            return cache.of(*now->second, read);
        const auto then = old_files.find(path);
        if (then != old_files.end())
            return cache.of(*then->second, read);
        return nullptr;
    };

    version_changes changes;
    // An ordered set, so the lists built from it come out sorted by path.
    std::set<std::string> differing;
    for (const auto &[path, file] : new_files) {
        const auto then = old_files.find(path);
        // Contents are compared by object name alone; no file is read to find out whether it
        // changed.
        if (then == old_files.end() || then->second->object != file->object)
            differing.insert(path);
    }
    for (const auto &[path, file] : old_files)
        if (!new_files.count(path))
            differing.insert(path);

    std::set<std::string> pages_changed;
    for (const std::string &path : differing) {
        if (!is_page_path(path))
            continue;
        const auto refs = references(path);
        // A page without a title is shown by its file name, "home.html" for "/pages/home.html".
        changed_page page{path, refs && !refs->title.empty() ? refs->title : path.substr(path.rfind('/') + 1)};
        if (!old_files.count(path))
            changes.added.push_back(std::move(page));
        else if (!new_files.count(path))
            changes.removed.push_back(std::move(page));
        else
            pages_changed.insert(path);
    }

    // Which pages load each changed file that is not a page: through what they name, the
    // stylesheets they name (and what those name), and what they were seen to load.
    std::map<std::string, std::set<std::string>> loaded_by;
    // Makes an empty entry for each changed file, so that one no page loads still turns up below,
    // among the others.
    for (const std::string &path : differing)
        if (!is_page_path(path))
            loaded_by[path];
    if (!loaded_by.empty()) {
        std::set<std::string> pages;
        for (const auto &[path, file] : new_files)
            if (is_page_path(path))
                pages.insert(path);
        for (const auto &[path, file] : old_files)
            if (is_page_path(path))
                pages.insert(path);
        // Walks outward from each page. `reached` holds what was already met, so stylesheets that
        // import each other do not keep the walk going.
        for (const std::string &page : pages) {
            std::set<std::string> reached;
            std::deque<std::string> next{page};
            // Files the page was seen to load count as reached even if its text never names them,
            // and the stylesheets among them are followed as well.
            if (const auto saw = seen.find(page); saw != seen.end())
                for (const std::string &path : saw->second)
                    if (reached.insert(path).second && is_stylesheet_path(path))
                        next.push_back(path);
            while (!next.empty()) {
                // Must come before pop_front, since the path is passed by reference to the queue's
                // front element.
                const auto refs = references(next.front());
                next.pop_front();
                if (!refs)
                    continue;
                // Linked pages are not followed: a link to a page does not load that page's files.
                // Past 10000 reached files no more stylesheets are queued, which bounds the walk.
                for (const std::string &path : refs->paths)
                    if (!is_page_path(path) && reached.insert(path).second && is_stylesheet_path(path) && reached.size() < 10000)
                        next.push_back(path);
            }
            // Only files that differ have an entry in loaded_by, so unchanged ones drop out here.
            for (const std::string &path : reached)
                if (const auto changed = loaded_by.find(path); changed != loaded_by.end())
                    changed->second.insert(page);
        }
    }
    // `touched` collects pages that changed by themselves, were added or removed, or alone load a
    // changed file. `shared_touched` collects those reached through a file that several pages
    // load. A page can be in both.
    std::set<std::string> touched(pages_changed), shared_touched;
    for (const changed_page &page : changes.added)
        touched.insert(page.path);
    for (const changed_page &page : changes.removed)
        touched.insert(page.path);
    for (const auto &[path, pages] : loaded_by) {
        if (pages.empty()) {
            changes.others.push_back(path);
        } else if (pages.size() == 1) {
            // A file that one page alone loads is treated as part of that page, so the page is
            // listed as changed. An added or removed page is already in its own list and is not
            // put in a second one.
            const std::string &page = *pages.begin();
            if (new_files.count(page) && old_files.count(page))
                pages_changed.insert(page);
            touched.insert(page);
        } else {
            // pages.size() is the full count, while the list of titles below stops at
            // MOST_PAGES_LISTED. The two can differ.
            shared_change change{path, pages.size(), {}};
            for (const std::string &page : pages) {
                if (change.touched.size() >= MOST_PAGES_LISTED)
                    break;
                const auto refs = references(page);
                change.touched.push_back({page, refs && !refs->title.empty() ? refs->title : page.substr(page.rfind('/') + 1)});
            }
            changes.shared.push_back(std::move(change));
            shared_touched.insert(pages.begin(), pages.end());
        }
    }
    for (const std::string &path : pages_changed) {
        const auto refs = references(path);
        changes.changed.push_back({path, refs && !refs->title.empty() ? refs->title : path.substr(path.rfind('/') + 1)});
    }
    touched.insert(pages_changed.begin(), pages_changed.end());
    changes.own_pages = touched.size();
    // With 3 own pages and 5 reached through shared files, 2 of them the same, `besides` is 3:
    // own_pages is 3, shared_pages 5 and pages_touched 6.
    std::size_t besides = 0;
    for (const std::string &page : shared_touched)
        besides += !touched.count(page);
    changes.shared_pages = shared_touched.size();
    changes.pages_touched = touched.size() + besides;
    return changes;
}

// The two page counts may overlap, so they are given side by side and not added up. Other files
// are mentioned only when neither a page nor a shared file changed.
std::string changes_summary(const version_changes &changes)
{
    const std::string own = changes.own_pages ? "有 " + std::to_string(changes.own_pages) + " 个页面变了" : std::string();
    // The first number counts shared files, the one in brackets the pages they reach: one
    // stylesheet used by five pages gives 1 and 5.
    const std::string shared = changes.shared.empty()
        ? std::string()
        : std::to_string(changes.shared.size()) + " 个共用文件改了（影响 " + std::to_string(changes.shared_pages) + " 个页面）";
    if (!own.empty() && !shared.empty())
        return own + "，另有 " + shared;
    if (!shared.empty())
        return "有 " + shared;
    if (!own.empty())
        return own;
    return changes.others.empty() ? "没有页面变化" : "有 " + std::to_string(changes.others.size()) + " 个其他文件变了";
}
