#pragma once
// Which group chat each folder's new remarks go to, kept with the folder's settings in the program
// database (readable by the user only; earlier versions' "plorin.chat" is moved in), the webhook
// address and the signing secret sealed as the private links' keys are. With it, what the last
// message took in, so that the next one holds only what is new, and nothing is lost while a
// platform is down.
#include "app/chat_message.h"

#include "app/folder_records.h"

#include <QString>

#include <cstdint>
#include <set>
#include <vector>

struct chat_settings {
    QString folder;
    bool on = false;
    chat_target target;
    // At most one message every this many minutes.
    int minutes = 10;
    // What the group has been told of: remarks by their state then, and the newest reply.
    bool told_anything = false;
    std::set<std::int64_t> told_open, told_resolved;
    std::int64_t told_reply = 0;
};

inline constexpr int DEFAULT_CHAT_MINUTES = 10;

inline constexpr const char *CHAT_STORE_FILE_NAME = "plorin.chat";

std::vector<chat_settings> &chat_folders();
// The folder's settings, made when `make`; nullptr otherwise.
chat_settings *chat_settings_of(const QString &folder, bool make = false);
// Reads them again, as a new start of the program does.
void reload_chat_folders();
// False when they could not be kept (what was kept before then stays), or could not be read and
// so are not kept over.
bool save_chat_folders();
// Why they could not be read; nothing when they were (app/folder_records.h).
std::optional<unreadable_records> chat_store_problem();
