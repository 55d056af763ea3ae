#pragma once
// Which Host a request may name. A page of any site that a colleague visits can have its own
// name lead to this computer (DNS rebinding) and then read and write here as if it were a page of
// ours; the browser sends that foreign name as Host. So only names of this computer are answered:
// an address literal, localhost, the computer's own names (with ".local", and its DNS name), and
// names the designer added in the settings.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// This computer's names, in lower case without a trailing dot.
std::vector<std::string> this_computers_names();

// This computer's names and those of `added` (the designer's, separated by blanks), each as
// host_allowed compares it.
std::vector<std::string> names_with(std::string_view added);

// Whether `host` (a Host field's value; empty when the request had none) names this computer.
bool host_allowed(std::string_view host, const std::vector<std::string> &names);

// A refused Host's name as the designer may be offered to allow it: lower case, without its port,
// when it is a name a computer can have (letters, digits, hyphens and dots); nothing for an address
// or anything else.
std::optional<std::string> name_to_offer(std::string_view host);
