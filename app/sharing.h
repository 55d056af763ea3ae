#pragma once
// Getting a server's link to colleagues: copy it, open it, or show it as a QR code for a phone.
#include "common/server_row.h"

#include <QAction>
#include <QImage>
#include <QMenu>
#include <QString>
#include <QUrl>

#include <functional>

// "http://ADDRESS:PORT/", and "start.html" after it when the folder has one at its root, since
// exported prototypes open there.
QString server_link(const server_row &row);

// A person's own link to a private server: the server's link with their key in its query.
QString person_link(const server_row &row, const QString &key);

// The QR code of `text`: black modules on white with a quiet zone, `module_pixels` per module.
// Throws std::runtime_error when the text cannot be encoded.
QImage qr_code_image(const QString &text, int module_pixels = 8);

// The row's context menu: copy the link, open it in the browser, show its QR code, turn live
// reload on or off, make the server private, invite people and offer each their own link, and
// let colleagues in through the Windows firewall when it blocks them.
void show_row_menu(std::size_t position, const QPoint &at);

// Opens a link in the default browser; tests look instead.
extern std::function<void(const QUrl &link)> open_url;
// Shows a menu and returns the chosen action (nothing when dismissed); tests choose instead.
extern std::function<QAction *(QMenu &menu, const QPoint &at)> run_menu;
