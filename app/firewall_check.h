#pragma once
// What the window knows of the Windows firewall for each server: whether colleagues can get in,
// asked when a server starts and whenever its row's menu opens, and letting them in when it
// blocks them. Where there is no such firewall (every system but Windows) nothing is known and
// nothing is shown.
#include "app/firewall_rules.h"

#include <QProcess>

#include <optional>

// Asks again for a server's worker listening on `port`, and keeps the answer for its rows; true
// when the answer changed.
bool check_firewall(QProcess *worker, int port);
// The last answer for a worker; nothing where none was had.
std::optional<firewall_verdict> firewall_verdict_of(QProcess *worker);
bool firewall_blocks(QProcess *worker);

// Lets colleagues in (one elevation prompt), then asks again for every row's server and tells
// the table. Declined, nothing changes.
void allow_colleagues();
