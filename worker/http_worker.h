#pragma once
// The job of a worker process: serving one folder over HTTP until the process is ended.
#include "common/worker_protocol.h"

#include <optional>
#include <string>
#include <vector>

// Serves `directory` (or the default prototypes folder when empty) over HTTP on `server_port`, on
// every IPv4 interface, until the process is ended. Returns only when it cannot start (the folder
// cannot be entered, the port cannot be opened), with the reason written to standard error.
// With `private_names`, only those people get in: each gets a key for as long as the process
// lives, and a line "NAME: LINK" after the address lines; with none, no one until people are
// invited over standard input.
int plorin_server(const std::string &directory, int server_port = 8080,
                  const std::optional<std::vector<std::string>> &private_names = std::nullopt);
