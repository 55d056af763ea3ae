#pragma once
// The program on the desktop, in one object: the tray icon with its menu (the number of servers
// in its tooltip; show the window, copy or open each server's link, end everything), the window
// hidden to the tray when minimised and shown from it, and every notification the designer gets.
// The rooms say what happened (a notice); whether the designer hears of it, under which of the
// settings' switches and with which title, is decided here, in one table. Where the system has no
// tray nothing hides, nothing is shown, and nothing else changes. Closing the window still ends
// the program and every server.
#include <QMenu>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QSystemTrayIcon>
#include <QWidget>

#include <functional>
#include <memory>

// What the designer may be told of.
enum class notice {
    new_remarks,     // a server's folder has more open remarks than the designer was last told of
    latest_seen,     // an invited person opened the latest export for the first time
    address_changed, // the computer's LAN address changed under running servers
    name_refused,    // a colleague opened a server by a name the computer does not know
    chat_failed,     // a group-chat digest was not sent
};

class desktop_integration : public QObject {
public:
    // For `window`, which it becomes a child of; `quit` ends everything.
    desktop_integration(QWidget *window, std::function<void()> quit);
    ~desktop_integration() override;

    bool tray_shown() const;
    // The icon's menu; nullptr without a tray.
    QMenu *tray_menu() const;
    // The window from the tray: shown, raised and given the focus.
    void show_window();
    // The window hidden to the tray, when there is one. True when it was hidden.
    bool hide_window();
    // Tells the designer of `what`, as the settings say and where there is a tray.
    void tell(notice what, const QString &text);
    // A notification from the tray icon, when there is one.
    void show_message(const QString &title, const QString &text);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void fill_menu();

    QPointer<QWidget> window_;
    std::function<void()> quit_;
    std::unique_ptr<QMenu> menu_;
    std::unique_ptr<QSystemTrayIcon> icon_; // after the menu: it goes first
};

// The program's desktop, made with its window; nullptr before that.
desktop_integration *the_desktop();
// Tells the designer of `what` through the program's desktop, when there is one.
void notify(notice what, const QString &text);

// Whether the system has a tray, or what the stand-in in window_seam.h says.
bool tray_available();
// How a notification is shown (its title and text), unless the stand-in in window_seam.h takes it.
void show_tray_message(const QString &title, const QString &text);
