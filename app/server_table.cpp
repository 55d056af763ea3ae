#include "app/server_table.h"

#include "app/registry.h"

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
    table_worker.resize(table_row.size(), nullptr);
    table_row.push_back(row);
    table_worker.push_back(worker);
}

void remove_table_row(std::size_t position)
{
    if (position < table_worker.size())
        table_worker.erase(table_worker.begin() + std::ptrdiff_t(position));
    table_row.erase(table_row.begin() + std::ptrdiff_t(position));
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

void watch_worker(QProcess *worker)
{
    QObject::connect(worker, &QProcess::finished, worker, [] { table_changed(); });
    // After the registry's own handler, which has counted the new requests by now.
    QObject::connect(worker, &QProcess::readyReadStandardError, worker,
                     [worker] { Q_EMIT table_events().worker_visited(worker); });
    // A private server's answers say which version of the folder is the latest, and a server
    // that collects remarks says when they changed.
    QObject::connect(worker, &QProcess::readyReadStandardOutput, worker, [worker] {
        if (take_remarks_changed(worker))
            Q_EMIT table_events().remarks_changed(worker);
        Q_EMIT table_events().worker_visited(worker);
    });
}
