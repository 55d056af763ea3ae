#pragma once
// Where a remark's pin goes after a re-export. A pin is kept by its widget: the persistent object
// id first, and beside it the widget's look (class, label, the start of its text), its place among
// the page's widgets, its generated id, and the widgets around it that look like no other. After a
// re-export the widget with the same persistent id is the pin's, changed or not; one whose id is
// gone is not placed. An export without persistent ids is placed by the page's shift of generated
// ids (from its neighbours) when the widget there still looks the part, else by how much a widget
// looks like it, only when one is clearly best and has no twin. Nothing is drawn on a guess: a
// look-alike is offered, never taken.
#include "common/remark_store.h"
#include "worker/page_widgets.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

// A widget as the remark was made on it.
struct pin_print {
    widget_print widget;
    // Widgets near it on the page that looked like no other: their generated id and look, before it
    // (nearest first) and after it.
    std::vector<std::pair<std::string, std::string>> before, after;
};

// The print of the widget `gid` on `page`; nothing when the page has no such widget.
std::optional<pin_print> print_of(const page_widgets &page, const std::string &gid);

// Where the pin of `was` is on the page `now` (its `against` left to the caller).
remark_place place_pin(const pin_print &was, const page_widgets &now);

nlohmann::json print_json(const pin_print &print);
std::optional<pin_print> print_from_json(const nlohmann::json &value);
const char *pin_state_name(pin_state state);
