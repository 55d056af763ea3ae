#pragma once
// A row's context menu, everything one can do with a running server but stop it: copy, open or
// show its link, turn live reload on or off, make it private, invite people and offer each their
// own link, collect remarks and list them, and let colleagues in through the Windows firewall when
// it blocks them.
#include <QAction>
#include <QMenu>
#include <QPoint>

#include <cstddef>
#include <functional>

void show_row_menu(std::size_t position, const QPoint &at);

// Shows a menu and returns the chosen action (nothing when dismissed); a stand-in may choose
// (window_seam.h).
QAction *run_menu(QMenu &menu, const QPoint &at);
