#pragma once
// The texts of HTTP header fields as the worker reads and writes them: dates, validators,
// content types and byte ranges.
#include "common/ascii.h"
#include "common/content_types.h"

#include <cstdint>
#include <optional>
#include <ctime>
#include <string>
#include <string_view>

// Without the blanks and tabs around it, as header values are compared.
std::string_view trim_blanks(std::string_view text);

std::string http_date(std::time_t when);
std::optional<std::time_t> parse_http_date(std::string_view text);

// A strong validator for a file's content: its change stamp (times finer than seconds, so that a
// file exported twice within a second at the same size still gets a new one) and its size.
std::string entity_tag(std::int64_t change_stamp, std::uint64_t size);

enum class range_result { whole, part, unsatisfiable };
// A single byte range of a Range header against a file of the given size. Anything that is not a
// single well-formed bytes range is served whole, as the HTTP rules allow.
range_result parse_range(std::string_view header, std::uint64_t size, std::uint64_t &first,
                         std::uint64_t &last);
