#pragma once
// The main window: its layout, and the dispatch of its events to the commands. It shows the
// server table that the commands keep (app/server_table.h).
#include "app/form_values.h"

#include <QString>
#include <QWidget>

// Builds the window (not shown) and its elements, each findable by its key as object name.
QWidget *build_window();
// Builds the window and runs it until "关闭全部服务" or its title-bar close; `minimised` (started
// with the system): in the tray, where there is one.
void server_ui(bool minimised = false);
// What a launch does once the window is up: says what could not be read, offers to put right a
// start-with-the-system entry that names another program, starts the last servers again when
// asked to, and watches the LAN address.
void at_launch();

form_values current_values();
// Hands an event to its command; false when the event ends the window.
bool dispatch(const QString &event, const form_values &values);
