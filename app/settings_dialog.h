#pragma once
// The 设置 box: start with the system, the servers back at launch, and which notifications come
// through the tray. Its choices take effect and are saved when it is accepted.
#include <QDialog>
#include <QWidget>

#include <functional>

void show_settings(QWidget *parent);

// Shows the built box and returns its result; tests tick the boxes and answer instead.
extern std::function<int(QDialog &box)> run_settings_box;
