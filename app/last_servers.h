#pragma once
// The servers that run when the program ends, kept in "plorin.running" beside the program (not in
// plorin.cache, which keeps its format and meaning) and started again at the next launch when
// 启动时恢复上次的服务 is on; each comes with its folder's options from where they are kept. Written whole or not at all, as servers start, stop and change.
#include "common/server_row.h"

#include <QString>

#include <variant>
#include <vector>

inline constexpr const char *LAST_SERVERS_FILE_NAME = "plorin.running";

struct last_server {
    server_row row;
    // Written by earlier versions of the program, read to move it in with the folder's options.
    bool live_reload = false;
};

// The servers running now, written down; false when the file could not be written.
bool save_last_servers();
// The servers written down, or why the file could not be read.
std::variant<std::vector<last_server>, QString> read_last_servers();
// Starts them again, as a restore does; says which could not start, or why none did.
void restart_last_servers();
