#pragma once
// The backup and restore commands of the window: the server list saved to its file, and every
// server in it started again.
#include "app/form_values.h"
#include "common/server_row.h"

#include <QProcess>
#include <QString>
#include <QStringList>

#include <utility>
#include <vector>

// Event "backup": after confirmation, saves table_row to the server-list file.
void backup_command(const QString &event, const form_values &values);
// Event "recover": restarts every server saved in the server-list file.
void restore_command(const form_values &values);

// Starts servers as a restore does, each with what its folder is kept with (private, collecting
// remarks), and lists them: those that could not start ("端口 N：why") get a row all the same,
// marked as not running. Throws std::runtime_error when a worker cannot be launched at all (the
// servers launched before it keep running, with their rows).
struct started_servers {
    std::vector<std::pair<server_row, QProcess *>> launched;
    QStringList failed;
};
started_servers start_saved_servers(const std::vector<server_row> &saved);
