#pragma once
// The versions a server's folder has kept: when each was kept, how many files it changed, who
// looked at it last (for a private server), and its name. From here the designer names a version
// (a named one stays past the bound) or deletes it.
#include <QString>
#include <QWidget>

#include <cstddef>
#include <functional>

void show_version_list(std::size_t position);

// Asks for a version's name; empty when cancelled. A stand-in may answer (window_seam.h).
QString ask_for_version_name(QWidget *parent, const QString &now);
