/*
 * Saves the table's servers to the server-list file and starts them again from it. A restore reads
 * the whole list, hands it to start_saved_servers, which launches the workers, waits for each and
 * adds the rows, and then reports the result in a popup. Trouble comes back in two ways: a worker
 * that launches but does not serve is listed in the result, while an unreadable file or a failed
 * launch arrives as an exception that restore_command shows.
 */
#include "app/backup_restore.h"

#include "app/console.h"
#include "app/firewall_check.h"
#include "app/message_box.h"
#include "app/server_launch.h"
#include "app/server_table.h"
#include "common/server_list.h"
#include "common/server_list_file.h"
#include "common/worker_protocol.h"
#include "common/lan_address.h"
#include "app/registry.h"

#include <QFileInfo>

#include <stdexcept>

namespace {

// The form values as one console line, the way the window's own texts are quoted in the file.
QString values_line(const form_values &values)
{
    QStringList selected;
    for (const QVariant &row : values.value("alive_servers").toList())
        selected.append(QString::number(row.toInt()));
    // One arg call fills all four places in a single pass, so a folder named "%2" is not taken for
    // a placeholder. Selected rows 0 and 2 appear as [0, 2].
    return QStringLiteral("{'dir': %1, 'port': %2, 'alive_servers': [%3], 'bak_dir': %4}")
        .arg(quote_text(values.value("dir").toString()), quote_text(values.value("port").toString()),
             selected.join(QStringLiteral(", ")), quote_text(values.value("bak_dir").toString()));
}

bool already_shown(int port, const QString &folder)
{
    for (std::size_t i = 0; i < table_row.size(); ++i) {
        // Port and folder must both match, and the row must be running. A stopped row does not
        // count, so its server is launched again.
        if (table_row[i].port == port && table_row[i].folder == folder
            && row_stopped_reason(i).isEmpty())
            return true;
    }
    return false;
}

} // namespace

void backup_command(const QString &event, const form_values &values)
{
    const std::optional<QString> result = popup(
        QStringLiteral("进行备份\uFE0F"),
        QStringLiteral("点击'OK'将覆盖旧备份文件。关闭此窗口将不进行任何操作"), false);
    console(result.value_or(QStringLiteral("None")));
    console(event + QLatin1Char(' ') + values_line(values));
    // A popup closed without a button gives no value, which is unequal to "OK" and so cancels too.
    if (result != QStringLiteral("OK"))
        return;
    const QString path = server_list_path(values.value("bak_dir").toString());
    const QString written = cached(table_row, path);
    console(written);
    if (written == QStringLiteral("ready")) {
        popup(QStringLiteral("备份成功"), QStringLiteral("备份成功，路径：") + path, false);
    } else {
        // A backup that did not happen must not look like one that did.
        popup(QStringLiteral("备份失败"),
              QStringLiteral("备份失败，路径：%1\n错误：%2").arg(path, written.mid(int(qstrlen("error:")))), false);
    }
}

started_servers start_saved_servers(const std::vector<server_row> &saved)
{
    const QString address = QString::fromStdString(get_computers_ip());
    started_servers started;
    // Kept outside the loop so that the handler below can name the port whose launch failed.
    int launching = 0;
    try {
        for (const auto &[port, stored_address, folder, port_again] : saved) {
            launching = port;
            if (already_shown(port, folder))
                continue;
            // All workers are launched before any is waited for, so they start up side by side
            // instead of one after another.
            QProcess *worker = launch_server(folder, port);
            // The stored address is stale once the computer is on another network.
            started.launched.push_back({{port, address + QLatin1Char(':') + QString::number(port), folder, port_again}, worker});
        }
    } catch (const std::exception &failure) {
        // These rows are added without waiting for the workers to serve, unlike on the normal path
        // below.
        for (const auto &[row, worker] : started.launched)
            add_table_row(row, worker);
        table_changed();
        // The servers launched before keep running, so they get their rows.
        throw std::runtime_error(QStringLiteral("端口 %1 的服务无法启动：%2")
                                     .arg(launching)
                                     .arg(QString::fromStdString(failure.what()))
                                     .toStdString());
    }
    for (const auto &[row, worker] : started.launched) {
        // A reason means the worker is not serving. The firewall is checked only for one that is,
        // but both get a row.
        if (const std::optional<QString> reason = wait_until_serving(worker))
            started.failed.append(QStringLiteral("端口 %1：%2").arg(row.port).arg(*reason));
        else
            check_firewall(worker, row.port);
        add_table_row(row, worker);
    }
    // Announced once, after all rows are in, not for each row.
    table_changed();
    return started;
}

void restore_command(const form_values &values)
{
    const QString path = server_list_path(values.value("bak_dir").toString());
    // With no backup file the command ends silently, without a popup.
    if (!QFileInfo::exists(path))
        return;
    try {
        // The whole file is read before anything is launched: a broken file launches nothing.
        const started_servers started = start_saved_servers(read_server_list_file(path));
        QString text = QStringLiteral("备份恢复成功\n注意：由于无法确定恢复前端口的占用情况，请手动检查各个地址是否仍然有效。如果失效请手动添加，更换端口即可");
        // Servers that did not come up do not turn the restore into a failure; they are listed
        // under the text, one per line with port and reason.
        if (!started.failed.isEmpty())
            text += QStringLiteral("\n以下服务未能启动：\n") + started.failed.join(QLatin1Char('\n'));
        popup(QStringLiteral("备份恢复成功"), text, false);
    } catch (const std::exception &failure) {
        popup(QStringLiteral("💣备份恢复失败💣"),
              QStringLiteral("备份恢复失败💣💣💣错误：") + QString::fromStdString(failure.what()), false);
    }
}
