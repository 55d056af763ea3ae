#pragma once
// A folder's options as the designer chose them: kept in the program database (only invited with
// its people and their keys in the private store), read as a server of the folder starts, and told
// to every running server of the folder as they change.
#include "app/folder_option_rules.h"

#include <QString>

// As the designer chose it for the folder, or as the option is described until then.
bool folder_option_on(const QString &folder, folder_option option);
folder_option_set folder_options_of(const QString &folder);
// Keeps the choice, then tells every running server of the folder (and of the options that follow
// it). Throws std::runtime_error with the words to show when it could not be kept; no server is
// told then, so that none differs from what a restart brings back.
void choose_folder_option(const QString &folder, folder_option option, bool on);
// A choice an earlier version of the program kept elsewhere, moved in unless one was made since.
void adopt_folder_option(const QString &folder, folder_option option, bool on);
