#pragma once
// Secrets as the window's files keep them (the private links' keys, the group chats' webhook
// addresses and signing secrets): on Windows protected for this user on this computer (DPAPI);
// elsewhere as they are, in a file that only the user may read (json_file's owner_only).
#include <QString>

QString seal_for_user(const QString &secret);
// Empty when it cannot be read back (another user's, or another computer's).
QString unseal_for_user(const QString &sealed);
