#pragma once
// The widgets of an export's page, as a remark's pin is kept by them: its elements with ids. A
// prototyping tool gives each
// widget of a page an element with a generated id ("u574"), numbered in document order, so that a
// widget inserted above renumbers everything after it; the page's data file (files/<page>/data.js)
// maps each generated id to the tool's own persistent object id, which stays with its widget (a
// path of them for a widget inside a component). Read from the files on the server, the same for
// every browser, at a desk or on a phone.
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// What a person sees of a widget, and where it is.
struct widget_print {
    std::string gid;  // the generated id: "u574"
    std::string oid;  // the persistent object id's path ("3fa…/77b…"); empty when the export has none
    std::string tag;  // "div"
    std::string cls;  // its class attribute
    std::string label;
    std::string text; // its first 100 characters, blanks made one
    int ordinal = -1; // among the page's widgets, in document order
    bool operator==(const widget_print &) const = default;
};

// Class, label and text: two widgets with the same look alike to a person.
std::string look_of(const widget_print &widget);

struct page_widgets {
    std::vector<widget_print> widgets; // in document order
    std::unordered_map<std::string, std::size_t> by_gid, by_oid;
    // The page's data file gave persistent ids.
    bool has_object_ids = false;
    // How many widgets look like each (look_of): twins share one.
    std::unordered_map<std::string, int> looks;
    const widget_print *with_gid(const std::string &gid) const;
    const widget_print *with_oid(const std::string &oid) const;
};

// Whether an element id is a generated one: letters, then digits ("u574", not "u574_text").
bool is_generated_id(std::string_view id);
// Whether an element id can be a pin's: a hand-written one ("next") stays with its element too.
bool is_widget_id(std::string_view id);

// The page's widgets from its HTML (in the charset it declares) and its data file (empty: none).
page_widgets read_page_widgets(std::string_view html, std::string_view data_file);

// The data file a page loads (its script whose source is a "data.js" below "files/"), as a path
// from the export's root ("files/首页/data.js"); nothing when it loads none. `page` is the page's
// own path from the root ("首页.html").
std::optional<std::string> data_file_of(std::string_view html, std::string_view page);

// Generated id → persistent object id path, from a data file: every object in it that has a
// "scriptId" is a widget, known by its key, below the keys of the widgets it is inside.
std::unordered_map<std::string, std::string> object_ids(std::string_view data_file);
