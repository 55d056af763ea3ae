#include "worker/pin_placement.h"

#include <algorithm>
#include <cmath>
#include <map>

namespace {

// Neighbours kept on each side of a pin's widget.
constexpr std::size_t NEIGHBOURS = 3;
// A look-alike is taken when it scores at least this, this much ahead of the next.
constexpr double TAKEN_FROM = 0.8;
constexpr double MARGIN = 0.1;
// Offered as a suggestion from this score on.
constexpr double SUGGESTED_FROM = 0.5;

// The number of a generated id ("u574" → 574), and its letters ("u").
std::optional<std::pair<std::string, long>> split_id(const std::string &gid)
{
    std::size_t letters = 0;
    while (letters < gid.size() && !(gid[letters] >= '0' && gid[letters] <= '9'))
        ++letters;
    if (letters == 0 || letters == gid.size())
        return std::nullopt;
    return std::make_pair(gid.substr(0, letters), std::stol(gid.substr(letters)));
}

bool same_role(const widget_print &a, const widget_print &b)
{
    return a.tag == b.tag && a.cls == b.cls;
}

bool looks_the_same(const widget_print &a, const widget_print &b)
{
    return a.cls == b.cls && a.label == b.label && a.text == b.text;
}

// Code points of UTF-8 text, for comparing texts character by character.
std::u32string characters(const std::string &text)
{
    std::u32string out;
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        const int length = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        char32_t code = length == 1 ? c : c & (0x3F >> (length - 1));
        for (int k = 1; k < length && i + std::size_t(k) < text.size(); ++k)
            code = (code << 6) | (static_cast<unsigned char>(text[i + std::size_t(k)]) & 0x3F);
        out += code;
        i += std::size_t(length);
    }
    return out;
}

// How alike two texts are, 0 to 1: their longest common run of characters over the longer.
double text_likeness(const std::string &a, const std::string &b)
{
    if (a == b)
        return 1;
    const std::u32string x = characters(a), y = characters(b);
    if (x.empty() || y.empty())
        return 0;
    std::vector<std::size_t> row(y.size() + 1, 0), previous(y.size() + 1, 0);
    std::size_t longest = 0;
    for (std::size_t i = 1; i <= x.size(); ++i) {
        for (std::size_t j = 1; j <= y.size(); ++j) {
            row[j] = x[i - 1] == y[j - 1] ? previous[j - 1] + 1 : 0;
            longest = std::max(longest, row[j]);
        }
        std::swap(row, previous);
    }
    return double(longest) / double(std::max(x.size(), y.size()));
}

double likeness(const widget_print &was, const widget_print &now, int ordinal_guess, std::size_t widgets)
{
    if (was.tag != now.tag)
        return 0;
    const double near = widgets == 0 ? 0 : 1.0 - std::min(1.0, std::abs(double(now.ordinal - ordinal_guess)) / double(std::max<std::size_t>(widgets, 10)));
    return 0.3 * (was.cls == now.cls) + 0.25 * (was.label == now.label) + 0.35 * text_likeness(was.text, now.text) + 0.1 * near;
}

remark_place on(const widget_print &was, const widget_print &now)
{
    return {looks_the_same(was, now) ? pin_state::attached : pin_state::changed, now.gid, {}};
}

// How far the page's generated ids moved where the pin is, told by the neighbours that looked like
// no other then and still do: the nearest before it and the nearest after it must agree.
std::optional<long> shift_of(const pin_print &was, const page_widgets &now)
{
    const auto shift = [&](const std::vector<std::pair<std::string, std::string>> &side) -> std::optional<long> {
        for (const auto &[gid, look] : side) {
            const auto count = now.looks.find(look);
            if (count == now.looks.end() || count->second != 1)
                continue;
            for (const widget_print &widget : now.widgets) {
                if (look_of(widget) != look)
                    continue;
                const auto then = split_id(gid), there = split_id(widget.gid);
                if (then && there && then->first == there->first)
                    return there->second - then->second;
                break;
            }
        }
        return std::nullopt;
    };
    const std::optional<long> before = shift(was.before), after = shift(was.after);
    if (before && after && *before != *after)
        return std::nullopt; // something came or went right beside it: the shift is not known here
    return before ? before : after;
}

// The look-alikes of `was` on the page, best first.
std::vector<std::pair<double, const widget_print *>> look_alikes(const widget_print &was, const page_widgets &now, int ordinal_guess)
{
    std::vector<std::pair<double, const widget_print *>> scored;
    for (const widget_print &widget : now.widgets)
        if (const double score = likeness(was, widget, ordinal_guess, now.widgets.size()); score > 0)
            scored.emplace_back(score, &widget);
    std::sort(scored.begin(), scored.end(), [](const auto &a, const auto &b) { return a.first > b.first; });
    return scored;
}

remark_place unplaced(const widget_print &was, const page_widgets &now, int ordinal_guess)
{
    remark_place place{pin_state::unplaced, {}, {}};
    const auto scored = look_alikes(was, now, ordinal_guess);
    if (!scored.empty() && scored.front().first >= SUGGESTED_FROM)
        place.suggestion = scored.front().second->gid;
    return place;
}

} // namespace

std::optional<pin_print> print_of(const page_widgets &page, const std::string &gid)
{
    const widget_print *widget = page.with_gid(gid);
    if (!widget)
        return std::nullopt;
    pin_print print{*widget, {}, {}};
    const auto unique = [&](const widget_print &w) { return page.looks.at(look_of(w)) == 1; };
    for (int i = widget->ordinal - 1; i >= 0 && print.before.size() < NEIGHBOURS; --i)
        if (unique(page.widgets[std::size_t(i)]))
            print.before.emplace_back(page.widgets[std::size_t(i)].gid, look_of(page.widgets[std::size_t(i)]));
    for (std::size_t i = std::size_t(widget->ordinal) + 1; i < page.widgets.size() && print.after.size() < NEIGHBOURS; ++i)
        if (unique(page.widgets[i]))
            print.after.emplace_back(page.widgets[i].gid, look_of(page.widgets[i]));
    return print;
}

remark_place place_pin(const pin_print &was, const page_widgets &now)
{
    const widget_print &widget = was.widget;
    // The widget's own persistent id: it, or nothing.
    if (!widget.oid.empty() && now.has_object_ids) {
        if (const widget_print *found = now.with_oid(widget.oid))
            return on(widget, *found);
        return unplaced(widget, now, widget.ordinal);
    }
    // A hand-written id is the element's own, and stays with it.
    if (!is_generated_id(widget.gid)) {
        if (const widget_print *found = now.with_gid(widget.gid))
            return on(widget, *found);
        return unplaced(widget, now, widget.ordinal);
    }
    // No persistent ids: the generated id moved with the page's shift, and its widget still plays
    // the part.
    const std::optional<long> shift = shift_of(was, now);
    int ordinal_guess = widget.ordinal;
    if (const auto then = split_id(widget.gid); then && shift) {
        ordinal_guess += int(*shift);
        const widget_print *there = now.with_gid(then->first + std::to_string(then->second + *shift));
        if (there && same_role(widget, *there) && (there->label == widget.label || there->text == widget.text))
            return on(widget, *there);
    }
    // Else only a look-alike clearly better than any other, and not one of twins.
    const auto scored = look_alikes(widget, now, ordinal_guess);
    if (!scored.empty() && scored.front().first >= TAKEN_FROM && (scored.size() == 1 || scored.front().first - scored[1].first >= MARGIN)
        && now.looks.at(look_of(*scored.front().second)) == 1)
        return on(widget, *scored.front().second);
    return unplaced(widget, now, ordinal_guess);
}

const char *pin_state_name(pin_state state)
{
    switch (state) {
    case pin_state::attached: return "attached";
    case pin_state::changed: return "changed";
    case pin_state::unplaced: return "unplaced";
    case pin_state::none: return "none";
    }
    return "attached";
}

nlohmann::json print_json(const pin_print &print)
{
    const auto side = [](const std::vector<std::pair<std::string, std::string>> &list) {
        nlohmann::json out = nlohmann::json::array();
        for (const auto &[gid, look] : list)
            out.push_back({gid, look});
        return out;
    };
    const widget_print &w = print.widget;
    return {{"gid", w.gid}, {"oid", w.oid},  {"tag", w.tag},   {"cls", w.cls},          {"label", w.label},
            {"text", w.text}, {"ord", w.ordinal}, {"before", side(print.before)}, {"after", side(print.after)}};
}

std::optional<pin_print> print_from_json(const nlohmann::json &value)
{
    if (!value.is_object())
        return std::nullopt;
    pin_print print;
    widget_print &w = print.widget;
    for (auto [field, into] : {std::pair{"gid", &w.gid}, {"oid", &w.oid}, {"tag", &w.tag}, {"cls", &w.cls}, {"label", &w.label},
                               {"text", &w.text}}) {
        const nlohmann::json &text = value.value(field, nlohmann::json());
        if (!text.is_string())
            return std::nullopt;
        *into = text.get<std::string>();
    }
    const nlohmann::json &ordinal = value.value("ord", nlohmann::json());
    if (!ordinal.is_number_integer() || !is_widget_id(w.gid))
        return std::nullopt;
    w.ordinal = ordinal.get<int>();
    for (auto [field, into] : {std::pair{"before", &print.before}, {"after", &print.after}}) {
        const nlohmann::json &list = value.value(field, nlohmann::json());
        if (!list.is_array())
            return std::nullopt;
        for (const nlohmann::json &pair : list)
            if (pair.is_array() && pair.size() == 2 && pair[0].is_string() && pair[1].is_string())
                into->emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
    }
    return print;
}
