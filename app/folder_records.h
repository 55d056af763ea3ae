#pragma once
// A folder's settings that are more than on or off (where its remarks go in a group chat, where it
// is published): one JSON object a folder, named by its "folder", kept in the program database
// with the folder's options. The file an earlier version of the program kept them in is read once,
// moved in, and left beside the program renamed (".moved"), so that nothing a user saved is lost.
#include "app/folder_option_rules.h"

#include <QJsonObject>
#include <QString>

#include <optional>
#include <vector>

// Every folder's object of the setting; the first time, those of `earlier_file`'s "folders".
// Nothing when neither the database nor that file can be read.
std::vector<QJsonObject> read_folder_records(folder_setting setting, const QString &earlier_file);
// Keeps these, and forgets the folders no longer among them; the failure's words when the database
// could not take them (it then holds what it held).
std::optional<QString> write_folder_records(folder_setting setting, const std::vector<QJsonObject> &records);
