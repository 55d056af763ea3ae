#pragma once
// The backup and restore commands of the window: the server list saved to its file, and every
// server in it started again.
#include "app/form_values.h"

#include <QString>

// Event "backup": after confirmation, saves table_row to the server-list file.
void backup_command(const QString &event, const form_values &values);
// Event "recover": restarts every server saved in the server-list file.
void restore_command(const form_values &values);
