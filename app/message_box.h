#pragma once
// The one kind of message box every command uses, and the folder dialog: both can be answered
// by tests instead of a person.
#include <QDialog>
#include <QString>

#include <functional>
#include <optional>

// The one kind of message box every command uses: modal, one "OK" button. Its result is "OK"
// only when that button was pressed; a title-bar close or Escape gives no value.
// A picture, when given, shows above the text (the box takes it over).
std::optional<QString> popup(const QString &title, const QString &text, bool keep_on_top,
                             QWidget *picture = nullptr);

// The window that boxes open over, centred and above it; none: the screen's centre.
extern QWidget *message_box_owner;

// Runs a built box and returns its QDialog result: shows it and waits for the person, unless the
// stand-in in window_seam.h answers.
int run_message_box(QDialog &box);

// Asks for a folder; empty when cancelled. A stand-in may answer, as for run_message_box.
QString choose_folder(QWidget *parent);
