#pragma once
// The main window: its layout, its row list and the dispatch of its events to the commands.
#include "servers/server_row.h"

#include <QProcess>
#include <QString>
#include <QVariantHash>
#include <QWidget>

#include <vector>

// Form values by key: "dir", "port", "bak_dir" (texts) and "alive_servers" (selected row
// positions, a QVariantList of ints in table order).
using form_values = QVariantHash;

// The rows that the table shows, in its order.
extern std::vector<server_row> table_row;
// The worker launched for each row, beside table_row: a row shows whether its own worker runs,
// even when another worker holds its port's registry entry. Shorter than table_row when rows came
// without a worker; those rows go by the registry entry of their port.
extern std::vector<QProcess *> table_worker;

void add_table_row(const server_row &row, QProcess *worker);
void remove_table_row(std::size_t position);
// The worker behind a row: its own, or the one registered under its port.
QProcess *row_worker(std::size_t position);
// Why the row's server does not run ("未运行：…"); empty while it runs.
QString row_stopped_reason(std::size_t position);

// Builds the window (not shown) and its elements, each findable by its key as object name.
QWidget *build_window();
// Builds the window and runs it until "关闭全部服务" or its title-bar close.
void server_ui();

form_values current_values();
// Hands an event to its command; false when the event ends the window.
bool dispatch(const QString &event, const form_values &values);

// Shows table_row in the table, marking rows whose server no longer runs.
void refresh_table();
// Keeps a launched worker's rows up to date: marked when it ends, its visitors in the tooltip.
void watch_worker(QProcess *worker);
void set_start_button_text(const QString &text);
