#pragma once
// The servers that the window lists: the rows the commands add and remove, and the worker behind
// each. The commands work on this table; the window only shows it, and hears of every change
// through table_events().
#include "common/server_row.h"

#include <QObject>
#include <QProcess>
#include <QString>

#include <vector>

// The rows that the table shows, in its order.
extern std::vector<server_row> table_row;
// The worker launched for each row, beside table_row: a row shows whether its own worker runs,
// even when another worker holds its port's registry entry. Shorter than table_row when rows came
// without a worker; those rows go by the registry entry of their port.
extern std::vector<QProcess *> table_worker;

void add_table_row(const server_row &row, QProcess *worker);
void remove_table_row(std::size_t position);
void clear_table();
// The worker behind a row: its own, or the one registered under its port.
QProcess *row_worker(std::size_t position);
// Why the row's server does not run ("未运行：…"); empty while it runs.
QString row_stopped_reason(std::size_t position);

// The running servers of a folder (by where its path leads): what every server of a folder is told
// goes through here.
std::vector<QProcess *> servers_of(const QString &folder);

// The rows hear what the workers say (app/registry.h): when one ends and when one was visited (a
// worker's remarks reach them through app/remarks.h). Once, at the start.
void hear_workers();

class server_table_events : public QObject {
    Q_OBJECT
Q_SIGNALS:
    // A row was put at `position` of table_row, or taken from it; rows_changed follows.
    void row_added(std::size_t position);
    void row_removed(std::size_t position);
    // The rows changed, or how one of them is shown (a server ended, live reload turned).
    void rows_changed();
    // A worker logged requests, or said which version of its folder is the latest: the tooltips
    // of its rows change.
    void worker_visited(QProcess *worker);
    // A start command launched a worker: the start button now offers another.
    void worker_launched();
    // A worker's pages changed remarks: the counts, and a list that shows them, change.
    void remarks_changed(QProcess *worker);
    // A folder's remarks changed, by a colleague or by the designer.
    void folder_remarks_changed(const QString &folder);
};
server_table_events &table_events();
// Tells the view that the rows changed.
void table_changed();
