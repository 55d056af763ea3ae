#pragma once
// Where each folder is published, kept with the folder's settings in the program database
// (readable by the user only; earlier versions' "plorin.publish" is moved in), the password sealed
// as the private links' keys are; with the versions published from here, for the row's tooltip and
// menu.
#include "app/folder_records.h"

#include <QString>

#include <vector>

struct published_version {
    int n = 0;
    QString time;    // "2026-12-17 10:42"
    QString address; // BASE/NAME/, which opens the newest
    QString entry;   // this version's own page below it ("vN/start.html")
};

struct publish_settings {
    QString folder;
    QString target; // as read_publish_target takes it
    QString user;
    QString password; // a secret (for SFTP with a key file, the key's passphrase)
    QString key_file;
    QString host_key;    // the SFTP server's, as the designer confirmed it
    QString web_address; // where a browser opens it, when not at `target`
    std::vector<published_version> published;
};

inline constexpr const char *PUBLISH_STORE_FILE_NAME = "plorin.publish";

std::vector<publish_settings> &publish_folders();
void reload_publish_folders();
// The folder's settings, made when `make`; nullptr otherwise.
publish_settings *publish_settings_of(const QString &folder, bool make = false);
// False when they could not be kept (what was kept before then stays), or could not be read and
// so are not kept over.
bool save_publish_folders();
// Why they could not be read; nothing when they were (app/folder_records.h).
std::optional<unreadable_records> publish_store_problem();
