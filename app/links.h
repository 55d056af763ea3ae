#pragma once
// A server's links as colleagues get them: the server's own, each invited person's, opened in the
// browser or shown as a QR code for a phone.
#include "common/server_row.h"

#include <QImage>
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

// Shows a link's QR code in a box of its own, for a phone to scan.
void show_qr_code(const QString &link);

// Opens a link in the default browser, unless the stand-in in window_seam.h takes it.
void open_url(const QUrl &link);
