#pragma once
// Where the window meets what is not its own: the person at it (dialogs, menus), the desktop and
// the system (browser, tray, firewall, name lookup, network address), the program it launches as
// workers, the files it keeps and the times it waits. Each is asked the usual way unless a stand-in
// is set here, which is how tests take the place of a person, a system or a clock, in one place.
#include <QDialog>
#include <QMenu>
#include <QPoint>
#include <QString>
#include <QUrl>
#include <QWidget>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

struct publish_place;
struct firewall_facts;

struct window_seam {
    // The person at the window; empty: asked in the usual dialog or menu.
    std::function<int(QDialog &box)> run_message_box;
    std::function<int(QDialog &box)> run_settings_box;
    std::function<QAction *(QMenu &menu, const QPoint &at)> run_menu;
    std::function<QString(QWidget *parent)> choose_folder;
    std::function<QString(QWidget *parent)> ask_for_name;
    std::function<QString(QWidget *parent)> ask_for_reply;
    std::function<QString(QWidget *parent, const QString &suggested)> ask_export_path;
    std::function<QString(QWidget *parent, const QString &now)> ask_for_version_name;
    std::function<std::optional<publish_place>(QWidget *parent, const publish_place &now)> ask_for_publish_place;
    std::function<bool(QWidget *parent, const QString &host, const QString &fingerprint)> confirm_host_key;

    // The desktop and the system; empty: the system's own.
    std::function<void(const QUrl &link)> open_url;
    std::function<bool()> tray_available;
    std::function<void(const QString &title, const QString &text)> show_tray_message;
    std::function<std::string()> lan_address_source;
    std::function<std::vector<QString>(const QString &name)> resolve_name;
    // Empty: Windows' firewall on Windows, and none elsewhere.
    std::function<std::optional<firewall_facts>()> read_firewall;
    std::function<void(std::function<void(bool done)> done)> let_colleagues_in_elevated;

    // The launcher: the program workers run, and the one that starts at login (empty: this one),
    // with the folder its autostart entry goes in (empty: the system's).
    QString worker_program;
    QString autostart_program;
    QString autostart_folder;

    // The window's files; empty: beside the program, under their own names. The chat and publish
    // files are where earlier versions kept what the database holds now.
    struct files {
        QString settings;
        QString last_servers;
        QString private_store;
        QString publish_store;
        QString chat_store;
        QString database;
    } files;

    // The clock of the group chats: a minute of their limit, the waits before trying again after a
    // failure, and how long one message may take.
    std::chrono::milliseconds chat_minute{60 * 1000};
    std::vector<std::chrono::milliseconds> chat_retry_waits{std::chrono::seconds(20), std::chrono::seconds(90)};
    std::chrono::seconds chat_time_limit{15};
};

window_seam &seam();

// What the stand-in answers when there is one, or else the usual way.
template <typename Signature, typename Usual, typename... Arguments>
auto asked(const std::function<Signature> &stand_in, Usual usual, Arguments &&...arguments)
{
    return stand_in ? stand_in(std::forward<Arguments>(arguments)...) : usual(std::forward<Arguments>(arguments)...);
}
