#pragma once
// When a colleague opened a server by a name this computer does not know (a DNS alias, a hosts
// entry), the worker refused it and said so; the designer hears of it once a name, in the tray and
// in a small prompt beside the window that allows the name in one step.
#include <QString>

// Starts hearing the workers; once, when the window is built.
void hear_refused_names();
// Adds the name to those the servers answer (设置's list), keeps it, and tells every server now.
// False when the settings could not be written (the servers answer it all the same until the end).
bool allow_host_name(const QString &name);
