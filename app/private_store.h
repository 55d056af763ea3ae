#pragma once
// The private servers and the people invited to each, kept with the folders' other settings in the
// program database (app/folder_records.h), so that every link keeps working after the program is
// closed and started again, and after a restore. Written whole or not at all, and readable by the
// user only: on Linux by the database's mode, on Windows by protecting each key for the user
// (DPAPI). Earlier versions kept them in "plorin.private" in the program folder; that file is
// moved in once.
#include "app/folder_records.h"

#include <QDateTime>
#include <QString>

#include <optional>
#include <vector>

struct invited_person {
    QString name;
    QString key;
    // When a page was last loaded with their link or cookie (UTC); nothing: never.
    std::optional<QDateTime> last_visit;
};

// A folder that is, or was, shared privately: turning private off keeps its people, so that
// turning it on again brings back the same links.
struct private_folder {
    QString folder;
    bool on = false;
    std::vector<invited_person> people;
};

inline constexpr const char *PRIVATE_STORE_FILE_NAME = "plorin.private";

// Every private folder, read from the file the first time.
std::vector<private_folder> &private_folders();
// Reads the file again, as a new start of the program does.
void reload_private_folders();
// Why they could not be read (the database, or the earlier file still to be moved in, is damaged
// or not readable by this user); nothing when they were. What could not be read is never
// overwritten, since it may hold who is invited where: every folder may then be private.
std::optional<unreadable_records> private_store_problem();
// The entry of a folder (however its path is spelled: same_folder), made when `make` and there is
// none; nullptr otherwise.
private_folder *private_folder_of(const QString &folder, bool make = false);
// Keeps every private folder; false when they could not be kept (what was kept stays as it was),
// or could not be read and so are not overwritten.
bool save_private_folders();
