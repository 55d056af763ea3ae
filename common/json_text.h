#pragma once
// JSON as the worker writes it. What goes in comes from exports and colleagues: a GBK page's
// title, a file name that is not UTF-8. nlohmann/json throws on text that is not UTF-8, and a
// throw in an answer would end the worker, for everyone, again at every start while the kept
// version holds that text. Written here, such bytes become U+FFFD instead.
#include <nlohmann/json.hpp>

#include <string>

inline std::string json_text(const nlohmann::json &value)
{
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
