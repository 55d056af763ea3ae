#pragma once
// The tray icon, where the system has a tray: the number of servers in its tooltip, and a menu
// that shows the window, copies or opens each server's link, and ends everything. Minimising the
// window hides it there; closing it still ends the program and every server. Where there is no
// tray, nothing hides and nothing changes. Notifications (a new export seen, a new remark, an
// address that changed) come through it.
#include <QMenu>
#include <QString>
#include <QWidget>

#include <functional>

// Whether the system has a tray; tests ask otherwise.
extern std::function<bool()> tray_available;

// Puts the icon in the tray for `window`, when there is a tray; `quit` ends everything.
void install_tray(QWidget *window, std::function<void()> quit);
// Takes the icon away (the program ends).
void remove_tray();
// Whether the icon is there.
bool tray_shown();
// Shows a notification through the tray; nothing without one.
void tray_message(const QString &title, const QString &text);
// How a notification is shown; tests look instead.
extern std::function<void(const QString &title, const QString &text)> show_tray_message;
// The window from the tray: shown, raised and given the focus.
void show_from_tray();
// The window minimised: hidden to the tray, when there is one. True when it was hidden.
bool hide_to_tray();
// The icon's menu; nullptr without a tray.
QMenu *tray_menu();
