#pragma once
// The private servers and the people invited to each, kept in a file of their own beside
// plorin.cache ("plorin.private" in the program folder), so that every link keeps working after
// the program is closed and started again, and after a restore. Written whole or not at all, and
// readable by the user only: on Linux by its mode, on Windows by protecting each key for the
// user (DPAPI).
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
// Why the file exists but could not be read (damaged, or not readable by this user); nothing when
// it was read or there is none. Such a file is never overwritten, since it may hold who is
// invited where: every folder may then be private.
std::optional<QString> private_store_problem();
// The entry of a folder, made when `make` and there is none; nullptr otherwise. Folders are the
// same when their paths lead to the same folder, however spelled ("/a/x/" and "/a/x"; on Windows
// also "C:\X" and "c:/x").
private_folder *private_folder_of(const QString &folder, bool make = false);
bool same_folder(const QString &a, const QString &b);
// Writes every private folder to the file; false when it could not be written (the earlier file
// then stays as it was), or when the file could not be read and so is not overwritten.
bool save_private_folders();
