/*
 * Reads an HTML page into a list of its widgets, the elements with a usable id, with the class,
 * label and visible text of each, so that widgets can be looked up and compared. read_page_widgets
 * converts the page to UTF-8 and runs page_reader once over it; the reader keeps a stack of open
 * elements and hands text to the widgets on it. When a data file is given, object_ids scans it for
 * script ids, and those that match an element's id give that widget a second id, a path of keys.
 * data_file_of finds which data file a page loads.
 */
#include "worker/page_widgets.h"

#include "common/ascii.h"
#include "common/html_text.h"
#include "common/text_encoding.h"

#include <algorithm>
#include <array>
#include <memory>

namespace {

// Counted in characters, not bytes, and applied after blanks are collapsed.
constexpr std::size_t TEXT_KEPT = 100;
// What a widget's text is read of at most, before blanks are made one.
constexpr std::size_t TEXT_READ = 1000;

// These have no end tag, so they must stay off the stack of open elements: an open "input" would
// collect the text that follows it.
constexpr std::array<std::string_view, 14> VOID_ELEMENTS = {"area", "base", "br", "col", "embed", "hr", "img", "input",
                                                            "link", "meta", "source", "track", "wbr", "param"};
// Their content is not markup: a "<" inside must not open an element, so the reader jumps to the
// matching end tag.
constexpr std::array<std::string_view, 4> RAW_TEXT = {"script", "style", "textarea", "title"};

bool is_name_char(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == ':';
}

bool is_blank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

std::string lowered(std::string_view text)
{
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), ascii_lower);
    return out;
}

// The first `most` characters (code points) of UTF-8 text.
std::string first_characters(const std::string &text, std::size_t most)
{
    std::size_t at = 0, count = 0;
    while (at < text.size() && count < most) {
        ++at;
        // Bytes of the form 10xxxxxx continue a character, so the cut never splits one: the first
        // 2 characters of "née" are 3 bytes.
        while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80)
            ++at;
        ++count;
    }
    return text.substr(0, at);
}

struct tag_read {
    std::string name; // lower case
    bool closing = false;
    bool self_closing = false;
    // Names in lower case, values with entities decoded.
    std::unordered_map<std::string, std::string> attributes;
    std::size_t end = 0; // just past its ">"
};

// The tag that starts at `at` (its "<"), or nothing where there is none.
std::optional<tag_read> read_tag(std::string_view html, std::size_t at)
{
    tag_read tag;
    std::size_t i = at + 1;
    if (i < html.size() && html[i] == '/') {
        tag.closing = true;
        ++i;
    }
    const std::size_t name_start = i;
    while (i < html.size() && is_name_char(html[i]))
        ++i;
    if (i == name_start)
        return std::nullopt;
    tag.name = lowered(html.substr(name_start, i - name_start));
    while (i < html.size() && html[i] != '>') {
        if (is_blank(html[i]) || html[i] == '/') {
            // Holds only if the slash is the last thing before ">": a blank or another attribute
            // after it sets this back to false.
            tag.self_closing = html[i] == '/';
            ++i;
            continue;
        }
        const std::size_t attribute_start = i;
        while (i < html.size() && !is_blank(html[i]) && html[i] != '=' && html[i] != '>' && html[i] != '/')
            ++i;
        std::string name = lowered(html.substr(attribute_start, i - attribute_start));
        if (name.empty()) {
            ++i;
            continue;
        }
        tag.self_closing = false;
        std::string value;
        if (i < html.size() && html[i] == '=') {
            ++i;
            if (i < html.size() && (html[i] == '"' || html[i] == '\'')) {
                const char quote = html[i];
                const std::size_t close = html.find(quote, i + 1);
                // A quote that never closes makes the whole tag unreadable; the reader then takes
                // its "<" as plain text.
                if (close == std::string_view::npos)
                    return std::nullopt;
                value = decode_entities(html.substr(i + 1, close - i - 1));
                i = close + 1;
            } else {
                const std::size_t value_start = i;
                // An unquoted value may contain slashes, so "/" does not end it: in <a href=/x/>
                // the value is "/x/" and the tag is not self-closing.
                while (i < html.size() && !is_blank(html[i]) && html[i] != '>')
                    ++i;
                value = decode_entities(html.substr(value_start, i - value_start));
            }
        }
        // emplace keeps the first of repeated attributes, as browsers do.
        tag.attributes.emplace(std::move(name), std::move(value));
    }
    if (i >= html.size())
        return std::nullopt;
    tag.end = i + 1;
    return tag;
}

// Gives "" both for a missing attribute and for an empty one; callers cannot tell them apart.
std::string attribute(const tag_read &tag, const char *name)
{
    const auto found = tag.attributes.find(name);
    return found == tag.attributes.end() ? std::string() : found->second;
}

// An element open at the moment: its name, and the widget it is (or none).
struct open_element {
    std::string name;
    // An index into page.widgets and texts, not a pointer, because both vectors grow while
    // elements are open.
    int widget = -1;
};

// The state of one pass over one page. texts and page.widgets grow together, so the same index
// means the same widget in both. Use a fresh reader for each page.
struct page_reader {
    page_widgets page;
    std::vector<open_element> open;
    std::vector<std::string> texts; // as read, for each widget

    void text(std::string_view raw)
    {
        if (raw.empty())
            return;
        const std::string decoded = decode_entities(raw);
        // Text counts for every open widget, not just the innermost, so a container's text
        // includes that of the widgets inside it. The added space keeps words of neighbouring
        // elements apart: "<b>a</b>b" gives "a b".
        for (const open_element &element : open)
            if (element.widget >= 0 && texts[std::size_t(element.widget)].size() < TEXT_READ)
                texts[std::size_t(element.widget)] += decoded + " ";
    }

    void start(const tag_read &tag)
    {
        int widget = -1;
        const std::string id = attribute(tag, "id");
        // The first element with an id owns it. A later one with the same id makes no widget, and
        // its text goes only to the widgets around it.
        if (is_widget_id(id) && !page.by_gid.count(id)) {
            widget_print made;
            made.gid = id;
            made.tag = tag.name;
            made.cls = collapse_blanks(attribute(tag, "class"));
            made.label = attribute(tag, "data-label");
            // An empty data-label falls back to aria-label just as a missing one does.
            if (made.label.empty())
                made.label = attribute(tag, "aria-label");
            made.ordinal = int(page.widgets.size());
            widget = int(page.widgets.size());
            // The index must be taken before push_back, while the size is still the position the
            // new widget will get.
            page.by_gid.emplace(id, page.widgets.size());
            page.widgets.push_back(std::move(made));
            texts.emplace_back();
        }
        const bool is_void = std::find(VOID_ELEMENTS.begin(), VOID_ELEMENTS.end(), tag.name) != VOID_ELEMENTS.end();
        // Pushed even when it is no widget, so that its end tag finds its own entry and does not
        // close an outer element of the same name.
        if (!is_void && !tag.self_closing)
            open.push_back({tag.name, widget});
    }

    void end(const std::string &name)
    {
        // Closes the nearest open element of that name and whatever was left open inside it: with
        // div, p, b open, "</div>" closes all three. An end tag that matches nothing changes
        // nothing.
        for (std::size_t i = open.size(); i-- > 0;) {
            if (open[i].name == name) {
                open.resize(i);
                return;
            }
        }
    }

    void read(std::string_view html)
    {
        std::size_t at = 0;
        while (at < html.size()) {
            const std::size_t lt = html.find('<', at);
            text(html.substr(at, (lt == std::string_view::npos ? html.size() : lt) - at));
            if (lt == std::string_view::npos)
                break;
            // Must come before the "<!" case below, which stops at the first ">", since a comment
            // may contain ">" itself.
            if (html.substr(lt, 4) == "<!--") {
                const std::size_t close = html.find("-->", lt + 4);
                at = close == std::string_view::npos ? html.size() : close + 3;
                continue;
            }
            if (lt + 1 < html.size() && (html[lt + 1] == '!' || html[lt + 1] == '?')) {
                const std::size_t close = html.find('>', lt);
                at = close == std::string_view::npos ? html.size() : close + 1;
                continue;
            }
            const std::optional<tag_read> tag = read_tag(html, lt);
            // A bare "<", as in "a < b", is text. Moving on by one character keeps the loop
            // advancing.
            if (!tag) {
                text("<");
                at = lt + 1;
                continue;
            }
            at = tag->end;
            if (tag->closing) {
                end(tag->name);
                continue;
            }
            start(*tag);
            // What scripts and styles hold is not text a person reads.
            if (std::find(RAW_TEXT.begin(), RAW_TEXT.end(), tag->name) != RAW_TEXT.end() && !tag->self_closing) {
                const std::string closing = "</" + tag->name;
                std::size_t close = at;
                while (close < html.size()) {
                    close = html.find("</", close);
                    // Compared in lower case, so "</SCRIPT>" ends a script too; any other "</"
                    // inside is passed over.
                    if (close == std::string_view::npos || lowered(html.substr(close, closing.size())) == closing)
                        break;
                    close += 2;
                }
                if (tag->name == "textarea")
                    text(html.substr(at, (close == std::string_view::npos ? html.size() : close) - at));
                // Stops on the end tag, not after it, so that the next round reads it and takes
                // the element off the stack.
                at = close == std::string_view::npos ? html.size() : close;
            }
        }
        // Only now is the text of widgets complete, including those whose end tag never came.
        for (std::size_t i = 0; i < page.widgets.size(); ++i)
            page.widgets[i].text = first_characters(collapse_blanks(texts[i]), TEXT_KEPT);
    }
};

// A JavaScript or JSON literal's string at `at` (its quote), unescaped as far as ids need; where it ends.
std::string js_string(std::string_view text, std::size_t &at)
{
    // `at` must be on the opening quote. A backslash is dropped and the next character kept as it
    // is, so an escaped quote does not end the string. After an unclosed string `at` is one past
    // the text's size, so callers must test it with "<".
    const char quote = text[at++];
    std::string out;
    while (at < text.size() && text[at] != quote) {
        if (text[at] == '\\' && at + 1 < text.size())
            ++at;
        out += text[at++];
    }
    ++at;
    return out;
}

} // namespace

// The separator keeps the fields distinct: class "a" with label "b" differs from class "ab" with
// no label. Position and ids are left out, so equal widgets in different places look the same.
std::string look_of(const widget_print &widget)
{
    return widget.cls + '\x1f' + widget.label + '\x1f' + widget.text;
}

// The pointer goes into the page's own vector: it holds only as long as the page lives and its
// widgets are not changed. Null for an unknown id.
const widget_print *page_widgets::with_gid(const std::string &gid) const
{
    const auto found = by_gid.find(gid);
    return found == by_gid.end() ? nullptr : &widgets[found->second];
}

const widget_print *page_widgets::with_oid(const std::string &oid) const
{
    const auto found = by_oid.find(oid);
    return found == by_oid.end() ? nullptr : &widgets[found->second];
}

// One to four ASCII letters, then digits only, 16 characters at most: "u123" passes, while
// "title1" (five letters), "abc" (no digits) and "u12a" do not.
bool is_generated_id(std::string_view id)
{
    std::size_t letters = 0;
    while (letters < id.size() && ((id[letters] >= 'a' && id[letters] <= 'z') || (id[letters] >= 'A' && id[letters] <= 'Z')))
        ++letters;
    if (letters == 0 || letters > 4 || letters == id.size() || id.size() > 16)
        return false;
    return std::all_of(id.begin() + std::ptrdiff_t(letters), id.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The limit of 64 is in bytes.
bool is_widget_id(std::string_view id)
{
    return !id.empty() && id.size() <= 64
        && std::none_of(id.begin(), id.end(), [](char c) { return is_blank(c) || c == '"' || c == '\'' || c == '<' || c == '>'; });
}

page_widgets read_page_widgets(std::string_view html, std::string_view data_file)
{
    page_reader reader;
    reader.read(page_as_utf8(html));
    page_widgets page = std::move(reader.page);
    if (!data_file.empty()) {
        for (const auto &[gid, oid] : object_ids(data_file)) {
            const auto found = page.by_gid.find(gid);
            // The data file may name objects that have no element on this page; they are passed
            // over.
            if (found == page.by_gid.end())
                continue;
            page.widgets[found->second].oid = oid;
            page.by_oid.emplace(oid, found->second);
            // Set only when at least one id matched, not merely because a data file was given.
            page.has_object_ids = true;
        }
    }
    // Counts widgets by look; a count above one means the look alone does not single out a widget.
    for (const widget_print &widget : page.widgets)
        ++page.looks[look_of(widget)];
    return page;
}

std::optional<std::string> data_file_of(std::string_view html, std::string_view page)
{
    // Keeps the trailing slash; for a page without a folder, rfind gives npos, and npos + 1 is 0,
    // so the folder is empty.
    const std::string folder(page.substr(0, page.rfind('/') + 1));
    for (std::size_t at = html.find("<script"); at != std::string_view::npos; at = html.find("<script", at + 7)) {
        const std::optional<tag_read> tag = read_tag(html, at);
        if (!tag)
            continue;
        std::string source = attribute(*tag, "src");
        source = source.substr(0, source.find_first_of("?#"));
        // Scripts from a full address or a "//host" one are not files of this site.
        if (!source.ends_with("/data.js") || source.find("://") != std::string::npos || source.starts_with("//"))
            continue;
        // A leading slash means from the root, anything else from the page's folder:
        // "../b/data.js" on "files/a/index.html" becomes "files/a/../b/data.js", and the steps
        // below make it "files/b/data.js".
        std::string path = source.starts_with('/') ? source.substr(1) : folder + source;
        // "a/../b" and "./b", as the browser reads them.
        std::vector<std::string> parts;
        for (std::size_t start = 0; start <= path.size();) {
            const std::size_t slash = std::min(path.find('/', start), path.size());
            const std::string part = path.substr(start, slash - start);
            if (part == "..") {
                // Going up from the root stays at the root.
                if (!parts.empty())
                    parts.pop_back();
            } else if (!part.empty() && part != ".") {
                parts.push_back(part);
            }
            start = slash + 1;
        }
        std::string joined;
        for (const std::string &part : parts)
            joined += (joined.empty() ? "" : "/") + part;
        // Tested after the dots are resolved, so a path that leaves "files/" through ".." is
        // refused. Otherwise the search goes on with the next script.
        if (joined.starts_with("files/"))
            return joined;
    }
    return std::nullopt;
}

// Maps script ids to key paths in one scan, without a full parse. In {"a": {"scriptId": "u1",
// "items": {"b": {"scriptId": "u2"}}}} it gives u1 as "a" and u2 as "a/b"; "items" has no scriptId
// and is left out of the path.
std::unordered_map<std::string, std::string> object_ids(std::string_view text)
{
    // Every object met: the key it has in the object around it, its scriptId, and that object.
    struct frame {
        std::string key;
        std::string script_id;
        // Index into frames, -1 for the outermost. Closed frames stay in the list, so these links
        // remain valid for building the paths at the end.
        int parent = -1;
        // False for an array, where a string is never taken as a key.
        bool object = true;
    };
    std::vector<frame> frames;
    std::vector<int> open;
    std::string last_key, pending_string;
    bool after_colon = false;
    for (std::size_t at = 0; at < text.size();) {
        const char c = text[at];
        if (c == '"' || c == '\'') {
            std::string value = js_string(text, at);
            std::size_t next = at;
            while (next < text.size() && is_blank(text[next]))
                ++next;
            // A string followed by a colon is a key; otherwise it is a value, of interest only
            // under "scriptId".
            if (next < text.size() && text[next] == ':' && !open.empty() && frames[std::size_t(open.back())].object) {
                last_key = std::move(value);
                after_colon = false;
            } else if (after_colon && last_key == "scriptId" && !open.empty()) {
                frames[std::size_t(open.back())].script_id = std::move(value);
            }
            continue;
        }
        // Comments are skipped whole, so that quotes and braces in them do not upset the scan.
        if (c == '/' && at + 1 < text.size() && (text[at + 1] == '/' || text[at + 1] == '*')) {
            const std::size_t close = text[at + 1] == '/' ? text.find('\n', at) : text.find("*/", at + 2);
            at = close == std::string_view::npos ? text.size() : close + (text[at + 1] == '/' ? 1 : 2);
            continue;
        }
        if (c == ':') {
            after_colon = true;
        } else if (c == '{' || c == '[') {
            // An object that is an array's element has no key of its own, so it gets an empty one
            // and no entry in the result.
            frames.push_back({after_colon ? last_key : std::string(), {}, open.empty() ? -1 : open.back(), c == '{'});
            open.push_back(int(frames.size() - 1));
            after_colon = false;
            last_key.clear();
        } else if (c == '}' || c == ']') {
            if (!open.empty())
                open.pop_back();
            after_colon = false;
        } else if (c == ',') {
            after_colon = false;
        } else if (is_name_char(c) && !after_colon) {
            // An unquoted key: `scriptId: "u1"` or `abc123: {…}`.
            const std::size_t start = at;
            while (at < text.size() && is_name_char(text[at]))
                ++at;
            std::size_t next = at;
            while (next < text.size() && is_blank(text[next]))
                ++next;
            if (next < text.size() && text[next] == ':' && !open.empty() && frames[std::size_t(open.back())].object)
                last_key = std::string(text.substr(start, at - start));
            continue;
        }
        ++at;
    }
    std::unordered_map<std::string, std::string> ids;
    for (const frame &f : frames) {
        if (f.script_id.empty() || f.key.empty())
            continue;
        std::string path = f.key;
        // Walks outwards, putting the key of each enclosing object that has both a key and a
        // scriptId in front.
        for (int up = f.parent; up >= 0; up = frames[std::size_t(up)].parent)
            if (!frames[std::size_t(up)].script_id.empty() && !frames[std::size_t(up)].key.empty())
                path = frames[std::size_t(up)].key + "/" + path;
        // Frames are in the order their brackets open, so when a scriptId occurs twice the first
        // one keeps it.
        ids.emplace(f.script_id, std::move(path));
    }
    return ids;
}
