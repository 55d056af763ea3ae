/*
 * Writes the running servers to a small JSON file and starts them again from it. Saving takes port
 * and folder from the table's rows; reading gives either the full list or the words for why there
 * is none; restarting turns the list into rows and passes them to the restore's start function.
 * What goes wrong on the way is shown in a box.
 */
#include "app/last_servers.h"

#include "app/window_seam.h"
#include "app/folder_options.h"
#include "app/backup_restore.h"
#include "app/json_file.h"
#include "app/message_box.h"
#include "app/registry.h"
#include "app/server_table.h"
#include "common/program_folder.h"

#include <QDir>
#include <QJsonArray>

namespace {

QString last_servers_file()
{
    // A path set in the seam takes the place of the one beside the program.
    if (!seam().files.last_servers.isEmpty())
        return seam().files.last_servers;
    return QDir(QString::fromStdString(program_folder())).filePath(QString::fromLatin1(LAST_SERVERS_FILE_NAME));
}

} // namespace

bool save_last_servers()
{
    QJsonArray servers;
    for (std::size_t r = 0; r < table_row.size(); ++r) {
        // A row with a reason for having stopped is still in the table but no longer serves, so it
        // is not started again at the next launch.
        if (!row_stopped_reason(r).isEmpty())
            continue;
        const auto &[port, address, folder, port_again] = table_row[r];
        servers.append(QJsonObject{{QStringLiteral("port"), port}, {QStringLiteral("folder"), folder}});
    }
    return write_json_file(last_servers_file(), QJsonObject{{QStringLiteral("servers"), servers}});
}

std::variant<std::vector<last_server>, QString> read_last_servers()
{
    const json_file read = read_json_file(last_servers_file());
    // No file means no servers to start, which is an answer and not a failure.
    if (read.is == json_file::state::absent)
        return std::vector<last_server>{};
    const QJsonValue servers = read.object.value(QStringLiteral("servers"));
    if (read.is == json_file::state::unreadable)
        return read.problem;
    if (!servers.isArray())
        return QStringLiteral("文件已损坏");
    std::vector<last_server> found;
    for (const QJsonValue &value : servers.toArray()) {
        const QJsonObject server = value.toObject();
        // A missing port or one that is not a number becomes -1 and is refused by the range check
        // below; 0 and 65535 pass. One bad entry refuses the whole file, so a list is never half
        // restored.
        const int port = server.value(QStringLiteral("port")).toInt(-1);
        const QString folder = server.value(QStringLiteral("folder")).toString();
        if (port < 0 || port > 65535 || folder.isEmpty())
            return QStringLiteral("文件已损坏");
        // The file holds no address, so it stays empty here, and the port fills both port fields
        // of the row.
        found.push_back({{port, QString(), folder, port}, server.value(QStringLiteral("live_reload")).toBool()});
    }
    return found;
}

void restart_last_servers()
{
    const auto read = read_last_servers();
    if (const QString *why = std::get_if<QString>(&read)) {
        popup(QStringLiteral("⚠️"), QStringLiteral("无法读取上次运行的服务（%1：%2），没有服务被恢复").arg(QString::fromLatin1(LAST_SERVERS_FILE_NAME), *why),
              false);
        return;
    }
    const std::vector<last_server> &servers = std::get<std::vector<last_server>>(read);
    if (servers.empty())
        return;
    std::vector<server_row> rows;
    for (const last_server &server : servers) {
        // Moving the option in comes before the start below, because a folder's options are read
        // as its server starts. Only true is moved in, false being the fallback anyway.
        rows.push_back(server.row);
        // Kept here by earlier versions of the program; a folder's options are kept with it now.
        if (server.live_reload)
            adopt_folder_option(server.row.folder, folder_option::live_reload, true);
    }
    // Two kinds of failure end differently: servers listed in `failed` leave the others running
    // and are named one to a line, while an exception ends the start and shows its own words.
    try {
        const started_servers started = start_saved_servers(rows);
        table_changed();
        if (!started.failed.isEmpty())
            popup(QStringLiteral("⚠️"), QStringLiteral("上次运行的服务已恢复，以下服务未能启动：\n") + started.failed.join(QLatin1Char('\n')), false);
    } catch (const std::exception &failure) {
        popup(QStringLiteral("⚠️"), QStringLiteral("上次运行的服务未能全部恢复：") + QString::fromStdString(failure.what()), false);
    }
}
