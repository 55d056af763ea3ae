/*
 * Defines both commands with empty bodies, so calling either does nothing.
 */
#include "backup/backup_restore.h"

void backup_command(const QString &, const form_values &) {}
void restore_command(const form_values &) {}
