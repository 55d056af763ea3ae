#pragma once
// The Windows firewall itself, through its own interface (INetFwPolicy2): what it says now, and
// letting colleagues in through it, which takes an administrator. Windows only.
#include "app/firewall_rules.h"

#include <QString>

#include <functional>
#include <optional>
#include <string_view>

// What the firewall says now; nothing when it cannot be asked.
std::optional<firewall_facts> read_windows_firewall();

// This program's own file, as firewall rules name it.
QString this_program_path();

// The argument that makes the program only let colleagues in and end: it is what the window
// starts itself with, elevated. It takes nothing else, so the elevated process acts on its own
// file only.
inline constexpr std::string_view LET_COLLEAGUES_IN_FLAG = "--allow-colleagues";

// Adds (or turns on) an inbound allow rule for this program on the active profiles, and turns off
// the block rules that name it. Needs an administrator; true when the rules are so.
bool let_colleagues_in();

// Starts this program elevated with LET_COLLEAGUES_IN_FLAG: one elevation prompt. `done` runs on
// the window's thread once that process has ended, with whether it succeeded; at once with false
// when the prompt was declined or could not be shown.
void ask_to_let_colleagues_in(std::function<void(bool done)> done);
