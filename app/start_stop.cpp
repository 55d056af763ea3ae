#include "app/start_stop.h"

#include "app/console.h"
#include "app/firewall_check.h"
#include "app/message_box.h"
#include "app/server_launch.h"
#include "app/server_table.h"
#include "common/program_folder.h"
#include "common/worker_protocol.h"
#include "common/lan_address.h"
#include "app/port_probe.h"
#include "app/registry.h"

#include <QFileInfo>
#include <QRandomGenerator>

#include <algorithm>
#include <stdexcept>

namespace {

constexpr int RANDOM_PORT_FIRST = 1025;
constexpr int RANDOM_PORT_LAST = 65534;
// Enough draws to find a free port on any real computer, few enough to never hang the window.
constexpr int RANDOM_PORT_TRIES = 200;

bool port_was_used(long long port)
{
    return std::find(USED_PORT.begin(), USED_PORT.end(), port) != USED_PORT.end();
}

int random_port()
{
    int port = 0;
    for (int i = 0; i < RANDOM_PORT_TRIES; ++i) {
        port = int(QRandomGenerator::global()->bounded(RANDOM_PORT_FIRST, RANDOM_PORT_LAST + 1));
        if (!port_was_used(port) && port_is_free(port))
            break;
    }
    return port;
}

} // namespace

long long read_port(const QString &text)
{
    const QString trimmed = text.trimmed();
    qsizetype at = 0;
    bool negative = false;
    if (at < trimmed.size() && (trimmed[at] == u'+' || trimmed[at] == u'-')) {
        negative = trimmed[at] == u'-';
        ++at;
    }
    long long value = 0;
    const qsizetype digits_from = at;
    for (; at < trimmed.size() && trimmed[at].isDigit(); ++at) {
        value = value * 10 + trimmed[at].digitValue();
        if (value > 1'000'000'000)
            throw std::runtime_error(QStringLiteral("端口号超出范围：'%1'").arg(text).toStdString());
    }
    if (at == digits_from || at != trimmed.size())
        throw std::runtime_error(QStringLiteral("端口号不是整数：'%1'").arg(text).toStdString());
    return negative ? -value : value;
}

void start_command(const form_values &values)
{
    try {
        const QString chosen = values.value("dir").toString();
        const QString folder = !chosen.isEmpty() && QFileInfo::exists(chosen)
            ? chosen
            : QString::fromStdString(default_prototype_folder());
        console(folder);

        const long long typed = read_port(values.value("port").toString());
        const int port = typed == 0 || port_was_used(typed) ? random_port() : int(typed);

        QProcess *worker = launch_server(folder, port);
        Q_EMIT table_events().worker_launched();

        // The worker tells whether it serves: a port in use or out of range, or a folder it cannot
        // enter, is reported now instead of being shown as a working server.
        if (const std::optional<QString> failure = wait_until_serving(worker))
            throw std::runtime_error(failure->toStdString());

        const QString address = QString::fromStdString(get_computers_ip());
        add_table_row({port, address + ":" + QString::number(port), folder, port}, worker);
        check_firewall(worker, port);
        table_changed();

        const QString text = QString::fromStdString(address_message(address.toStdString(), port, folder.toStdString()))
            + "\n\"" + QString::fromUtf8(START_HINT) + "\"";
        popup(QStringLiteral("❤❤❤❤❤"), text, true);
    } catch (const std::exception &failure) {
        popup(QStringLiteral("⚠️"),
              QStringLiteral("错误：") + QString::fromStdString(failure.what())
                  + QStringLiteral(" \n1. 请检查输入端口是否为整数\n2. 请检查输入路径是否合法"),
              true);
    }
}

void stop_command(const form_values &values)
{
    const std::optional<QString> result = popup(
        QStringLiteral("⚠️是否要关闭此服务？⚠️"),
        QStringLiteral("点击'OK'按钮将关闭此该项原型服务，原链接将失效。如需重新启用，需手动重启服务。关闭此窗口将不进行任何操作"),
        true);
    console(result.value_or(QStringLiteral("None")));
    if (result != QStringLiteral("OK"))
        return;
    const QVariantList selected = values.value("alive_servers").toList();
    if (selected.isEmpty())
        return;
    const int position = selected.front().toInt();
    if (position < 0 || position >= int(table_row.size()))
        return;
    const int port = table_row[size_t(position)].port;
    // The registry's worker for this port, unless the row's own worker is another one (a restored
    // row whose worker failed on a port that a running server holds): that one is already gone,
    // and the running server belongs to another row.
    const QString port_text = QString::number(port);
    if (row_worker(size_t(position)) == SERVERS.value(port_text))
        end_server(port_text);
    remove_table_row(size_t(position));
    table_changed();
    console(QStringLiteral("已关闭服务: %1").arg(port));
}
