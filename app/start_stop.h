#pragma once
// The start and stop commands of the window: a server launched for a folder and a port, and one
// stopped by its row.
#include "app/form_values.h"

#include <QString>

// Event "run": starts a prototype server for the chosen folder and port.
void start_command(const form_values &values);
// Event "alive_servers": after confirmation, stops the server of the first selected row.
void stop_command(const form_values &values);

// The port field's text as an integer: base 10, optional sign, white space around ignored, any
// Unicode decimal digits (full-width ones from a Chinese input method too). Throws with the
// reason when it is no integer.
long long read_port(const QString &text);
