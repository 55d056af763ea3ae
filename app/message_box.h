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

// Runs a built box and returns its QDialog result. Tests put their own answer here instead of a
// person's; the default shows the box and waits.
extern std::function<int(QDialog &box)> run_message_box;

// Asks for a folder; empty when cancelled. Tests replace it like run_message_box.
extern std::function<QString(QWidget *parent)> choose_folder;
