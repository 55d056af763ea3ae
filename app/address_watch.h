#pragma once
// Notices when the computer's LAN address changes (a new day, another Wi-Fi): a look every few
// seconds, each one UDP connect that sends nothing. Every row then shows the new address, and its
// tooltip, and once a tray message, say that links with the old address no longer work and which
// link to send now.
#include <QString>

#include <cstddef>
#include <functional>
#include <string>

// Where the address comes from: get_computers_ip, or the stand-in in window_seam.h.
std::string lan_address_source();

// Starts looking, from the address the rows show now.
void watch_lan_address(int interval_ms = 5000);
// Looks now; true when the address changed.
bool look_at_lan_address();
// What the row's tooltip says of a change of address; empty when its address did not change.
QString address_change_note(std::size_t position);
