/*
 * Keeps the listed servers in two parallel vectors, rows and workers, and announces added and
 * removed rows through one shared events object. A row's worker is its own pointer or, failing
 * that, the registry entry of its port; the stopped reason and the folder lookup both build on
 * that. Clearing the table emits nothing by itself.
 */
#include "app/server_table.h"

#include "app/registry.h"
#include "app/folder_records.h"

#include <algorithm>

std::vector<server_row> table_row;
std::vector<QProcess *> table_worker;

server_table_events &table_events()
{
    static server_table_events events;
    return events;
}

void table_changed()
{
    Q_EMIT table_events().rows_changed();
}

void add_table_row(const server_row &row, QProcess *worker)
{
    // Earlier rows may have come without a worker; padding with nulls first puts the new worker at
    // the same index as its row.
    table_worker.resize(table_row.size(), nullptr);
    table_row.push_back(row);
    table_worker.push_back(worker);
    Q_EMIT table_events().row_added(table_row.size() - 1);
}

void remove_table_row(std::size_t position)
{
    if (position < table_worker.size())
        table_worker.erase(table_worker.begin() + std::ptrdiff_t(position));
    table_row.erase(table_row.begin() + std::ptrdiff_t(position));
    Q_EMIT table_events().row_removed(position);
}

void clear_table()
{
    table_row.clear();
    table_worker.clear();
}

QProcess *row_worker(std::size_t position)
{
    if (position < table_worker.size() && table_worker[position])
        return table_worker[position];
    return SERVERS.value(port_text(table_row[position].port));
}

QString row_stopped_reason(std::size_t position)
{
    QProcess *worker = row_worker(position);
    if (worker && worker->state() != QProcess::NotRunning)
        return {};
    return QStringLiteral("未运行：") + (worker ? worker_end_reason(worker) : QStringLiteral("服务未能启动"));
}

std::vector<QProcess *> servers_of(const QString &folder)
{
    std::vector<QProcess *> found;
    for (std::size_t r = 0; r < table_row.size(); ++r) {
        QProcess *worker = row_worker(r);
        // Two rows can lead to one worker through a shared port; it is listed once, so that it is
        // not told things twice.
        if (worker && same_folder(table_row[r].folder, folder) && std::find(found.begin(), found.end(), worker) == found.end())
            found.push_back(worker);
    }
    return found;
}

void hear_workers()
{
    // A second set of connections would deliver each signal twice.
    static bool hearing = false;
    if (hearing)
        return;
    hearing = true;
    worker_events &say = workers_say();
    QObject::connect(&say, &worker_events::ended, &table_events(), [] { table_changed(); });
    QObject::connect(&say, &worker_events::visited, &table_events(), [](QProcess *worker) { Q_EMIT table_events().worker_visited(worker); });
    QObject::connect(&say, &worker_events::export_made, &table_events(), [](QProcess *worker) { Q_EMIT table_events().worker_visited(worker); });
}
