#pragma once
// Starting with the system, for the user who turns it on: on Windows a value "Plorin Server" under
// the user's Run key, on Linux an XDG autostart entry ("plorin-server.desktop"); either names this
// program as it lies now (quoted: its folder may hold blanks or Chinese) and starts it minimised
// to the tray. Turning it off removes exactly what turning it on added.
#include <QString>

#include <optional>

// The flag that starts the window minimised (to the tray where there is one).
inline constexpr const char *MINIMIZED_FLAG = "--minimized";

// What the entry should run for this program where it lies now.
QString autostart_command();
// What the system's entry runs now; nothing when there is none.
std::optional<QString> autostart_entry();
// Adds (or puts right) the entry, or removes it; the failure's words, empty when done.
QString set_autostart(bool on);
