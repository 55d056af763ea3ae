#pragma once
// A link by the computer's name, which survives a new address: offered only when the name leads
// to this computer's LAN address here (Windows answers its own name through LLMNR and NetBIOS;
// Linux through mDNS, "NAME.local", where Avahi runs). The QR code keeps the address, since phones
// often cannot look names up.
#include "common/server_row.h"

#include <QString>

#include <functional>
#include <optional>
#include <vector>

// What the decision looks at: the names tried, in order, with the addresses each leads to.
struct name_lookup {
    QString name;
    std::vector<QString> addresses;
};

// The first name that leads to `lan_address`; nothing when none does (or the address is none).
std::optional<QString> name_for_links(const std::vector<name_lookup> &tried, const QString &lan_address);

// The names this computer may go by, in the order they are tried.
std::vector<QString> computer_names();
// The IPv4 addresses a name leads to, or those the stand-in in window_seam.h gives.
std::vector<QString> resolve_name(const QString &name);

// Looks the names up (on a thread of its own, since a lookup may take seconds) and keeps the one
// that leads to `lan_address`, for computer_name_link.
void look_up_computer_name(const QString &lan_address);
// The row's link by name ("http://NAME:PORT/start.html"); empty while no name leads here.
QString computer_name_link(const server_row &row);
