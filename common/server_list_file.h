#pragma once
// The server-list file on disk: one line in the system's locale encoding, no byte-order mark.
#include "common/server_row.h"

#include <QString>

#include <vector>

inline constexpr const char *SERVER_LIST_FILE_NAME = "plorin.cache";

// "<folder>/plorin.cache", or in the program folder when no folder was chosen.
QString server_list_path(const QString &chosen_folder);

// Writes `text` encoded in the locale encoding, replacing the file whole: "ready", or "error:"
// and the reason. The text is encoded before the file is touched, and the file is replaced only
// once the new content is completely on disk, so a failure leaves an earlier file as it was.
QString write_text_file(const QString &text, const QString &path);

// Writes the server list `content` to `path`; "ready" or "error:" and the reason. Never throws.
QString cached(const std::vector<server_row> &content, const QString &path);

// Reads and parses the whole file; throws std::runtime_error with the reason.
std::vector<server_row> read_server_list_file(const QString &path);
