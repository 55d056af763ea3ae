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

// What could not be read: the file's name, and why.
struct unreadable_records {
    QString file;
    QString why;
};

struct folder_records {
    std::vector<QJsonObject> records;
    // Set when the database could not be read (the earlier file's records, if it has any readable
    // ones, are then the records), or the earlier file waiting to be moved in exists but cannot be
    // read (it then stays where it is, as it is).
    std::optional<unreadable_records> problem;
};

// Every folder's object of the setting; the first time, those of `earlier_file`'s "folders".
folder_records read_folder_records(folder_setting setting, const QString &earlier_file);
// Keeps these, and forgets the folders no longer among them; the failure's words when the database
// could not take them (it then holds what it held).
std::optional<QString> write_folder_records(folder_setting setting, const std::vector<QJsonObject> &records);
