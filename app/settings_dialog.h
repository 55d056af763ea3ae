#pragma once
// The 设置 box: start with the system, the servers back at launch, and which notifications come
// through the tray. Its choices take effect and are saved when it is accepted.
#include <QDialog>
#include <QWidget>

#include <functional>

void show_settings(QWidget *parent);

// Shows the built box and returns its result; a stand-in may tick the boxes and answer (window_seam.h).
int run_settings_box(QDialog &box);
