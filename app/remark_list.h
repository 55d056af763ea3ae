#pragma once
// The list of a server's remarks: page, person, time, version, text and state, open ones first.
// Double-click opens the page at the pin; from the list the designer replies, resolves or reopens,
// deletes, and exports the remarks for a meeting. It follows new remarks as they arrive.
#include <QString>
#include <QWidget>

#include <cstddef>
#include <functional>

void show_remark_list(std::size_t position);

// Asks for the designer's reply; empty when cancelled. A stand-in may answer (window_seam.h).
QString ask_for_reply(QWidget *parent);
// Asks where to export (a .csv or .md file); empty when cancelled. A stand-in may answer.
QString ask_export_path(QWidget *parent, const QString &suggested);
