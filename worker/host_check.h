#pragma once
// Which Host a request may name. A page of any site that a colleague visits can have its own
// name lead to this computer (DNS rebinding) and then read and write here as if it were a page of
// ours; the browser sends that foreign name as Host. So only names of this computer are answered:
// an address literal, localhost, the computer's own names (with ".local", and its DNS name), and
// names the designer added in the settings.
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
