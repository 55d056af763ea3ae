/*
 * Keeps a tray icon whose menu follows the server table. `install_tray` stores the window and the
 * quit callback, then rebuilds the menu whenever the table reports changed rows. Without a visible
 * icon, hiding and messages do nothing, so the window cannot vanish with no icon to bring it back.
 */
#include "app/tray.h"

#include "app/links.h"
#include "app/server_table.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QGuiApplication>
#include <QIcon>
#include <QMenu>
#include <QPointer>
#include <QSystemTrayIcon>

std::function<bool()> tray_available = [] { return QSystemTrayIcon::isSystemTrayAvailable(); };

namespace {

// Both pointers become null when their object is deleted, which is what the null tests below rely
// on.
QPointer<QSystemTrayIcon> icon;
QPointer<QWidget> shown_window;
// A plain pointer, because the icon does not take ownership of its context menu; `remove_tray`
// deletes it and resets it.
QMenu *menu = nullptr;
std::function<void()> end_everything;

int running_servers()
{
    int running = 0;
    for (std::size_t r = 0; r < table_row.size(); ++r)
        running += row_stopped_reason(r).isEmpty();
    return running;
}

// The menu as the table now stands: a submenu a running server with its link.
void fill_menu()
{
    menu->clear();
    menu->addAction(QStringLiteral("显示窗口"), [] { show_from_tray(); });
    menu->addSeparator();
    for (std::size_t r = 0; r < table_row.size(); ++r) {
        if (!row_stopped_reason(r).isEmpty())
            continue;
        // The link is captured as text, so a click does not depend on a row position that may
        // since have shifted.
        const QString link = server_link(table_row[r]);
        QMenu *server = menu->addMenu(table_row[r].address);
        server->addAction(QStringLiteral("复制网址"), [link] { QGuiApplication::clipboard()->setText(link); });
        server->addAction(QStringLiteral("在浏览器中打开"), [link] { open_url(QUrl(link)); });
    }
    menu->addSeparator();
    menu->addAction(QStringLiteral("关闭全部服务"), [] {
        if (end_everything)
            end_everything();
    });
    icon->setToolTip(QStringLiteral("产品原型服务器：%1 个服务运行中").arg(running_servers()));
}

} // namespace

void install_tray(QWidget *window, std::function<void()> quit)
{
    // Clears an earlier installation first, so a second call does not leave two icons.
    remove_tray();
    shown_window = window;
    // Kept even when there is no tray, so `show_from_tray` still works then.
    end_everything = std::move(quit);
    if (!tray_available())
        return;
    icon = new QSystemTrayIcon(QApplication::windowIcon());
    menu = new QMenu;
    icon->setContextMenu(menu);
    // A click on the icon brings the window back, as on every tray.
    QObject::connect(icon, &QSystemTrayIcon::activated, icon, [](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick)
            show_from_tray();
    });
    // The icon is the connection's context: deleting it ends the connection, so `fill_menu` is not
    // called once the menu is gone.
    QObject::connect(&table_events(), &server_table_events::rows_changed, icon, [] { fill_menu(); });
    fill_menu();
    // (Qt puts the icon back when Explorer starts again and announces its task bar.)
    icon->show();
}

void remove_tray()
{
    // Deleting null is harmless, so this may run with nothing installed.
    delete icon;
    delete menu;
    menu = nullptr;
}

bool tray_shown()
{
    return icon && icon->isVisible();
}

std::function<void(const QString &title, const QString &text)> show_tray_message = [](const QString &title, const QString &text) {
    if (tray_shown())
        icon->showMessage(title, text, QSystemTrayIcon::Information, 8000);
};

void tray_message(const QString &title, const QString &text)
{
    show_tray_message(title, text);
}

void show_from_tray()
{
    if (!shown_window)
        return;
    shown_window->showNormal();
    shown_window->raise();
    shown_window->activateWindow();
}

bool hide_to_tray()
{
    // False tells the caller that the window was left as it was.
    if (!tray_shown() || !shown_window)
        return false;
    shown_window->hide();
    return true;
}

QMenu *tray_menu()
{
    return tray_shown() ? menu : nullptr;
}
