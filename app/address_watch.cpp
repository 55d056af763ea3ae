/*
 * Keeps the table's rows on the computer's current LAN address. A timer set by watch_lan_address
 * calls look_at_lan_address, which compares the address now with the last one known, rewrites the
 * rows that differ and sends one notice. The known address, the timer and the old addresses sit in
 * one static state, from which address_change_note later words a row's note. watch_lan_address has
 * to run first, since it records the address that later looks compare with.
 */
#include "app/address_watch.h"

#include "app/window_seam.h"
#include "app/links.h"
#include "app/name_link.h"
#include "app/server_table.h"
#include "app/desktop.h"
#include "common/lan_address.h"

#include <QTimer>

#include <map>

namespace {
const auto usual_lan_address_source = [] { return get_computers_ip(); };
} // namespace

std::string lan_address_source()
{
    return asked(seam().lan_address_source, usual_lan_address_source);
}

namespace {

// What the watch knows, and its timer.
struct address_watch_state {
    QString known_address;
    QTimer *looking = nullptr;
    // The address each row had before the change, by its worker (a row added since has none).
    std::map<QProcess *, QString> old_addresses;
};

address_watch_state &watch()
{
    static address_watch_state state;
    return state;
}

QString address_of(const server_row &row)
{
    return row.address.section(QLatin1Char(':'), 0, 0);
}

} // namespace

void watch_lan_address(int interval_ms)
{
    address_watch_state &state = watch();
    state.known_address = QString::fromStdString(lan_address_source());
    // Calling this again replaces the timer, and its connection goes with it, so two timers never
    // look at once.
    delete state.looking;
    state.looking = new QTimer;
    state.looking->setInterval(interval_ms);
    QObject::connect(state.looking, &QTimer::timeout, state.looking, [] { look_at_lan_address(); });
    state.looking->start();
}

bool look_at_lan_address()
{
    const QString now = QString::fromStdString(lan_address_source());
    // An empty address counts as no change: while the network is away the rows keep their address,
    // and its return unchanged is not reported.
    if (now == watch().known_address || now.isEmpty())
        return false;
    const QString before = watch().known_address;
    watch().known_address = now;
    int moved = 0;
    QString first_link;
    for (std::size_t r = 0; r < table_row.size(); ++r) {
        server_row &row = table_row[r];
        if (address_of(row) == now)
            continue;
        // Saved before the next line overwrites it. A later change replaces it, so the note names
        // the latest address given up, not the first.
        watch().old_addresses[row_worker(r)] = row.address;
        row.address = now + QLatin1Char(':') + QString::number(row.port);
        // Only the first moved row's link is kept, as the message's example, and it is made once
        // the row holds the new address.
        if (moved++ == 0)
            first_link = server_link(row);
    }
    // The name may lead to the new address, or no longer to any.
    look_up_computer_name(now);
    table_changed();
    if (moved > 0) {
        notify(notice::address_changed,
               QStringLiteral("地址从 %1 变为 %2：用旧地址发出的链接已失效，请把新的链接发给同事，例如 %3")
                         .arg(before, now, first_link));
    }
    return true;
}

QString address_change_note(std::size_t position)
{
    const auto found = watch().old_addresses.find(row_worker(position));
    if (found == watch().old_addresses.end() || found->second == table_row[position].address)
        return {};
    return QStringLiteral("电脑的地址变了：用 %1 发出的链接已失效，请发送新的链接 %2")
        .arg(found->second, server_link(table_row[position]));
}
