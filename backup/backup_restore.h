#pragma once
#include "app/main_window.h"

// Event "backup": after confirmation, saves table_row to the server-list file.
void backup_command(const QString &event, const form_values &values);
// Event "recover": restarts every server saved in the server-list file.
void restore_command(const form_values &values);
