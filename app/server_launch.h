#pragma once
// Starting a server for a folder, the one way the start button, a restore and the last run's
// servers all do it: the worker starts as the folder was left (private with its people, collecting
// remarks or not), and the window follows what it says.
#include <QProcess>
#include <QString>

// Throws std::runtime_error with the system's words when the worker cannot be started.
QProcess *launch_server(const QString &folder, int port);
