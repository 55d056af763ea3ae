#pragma once
// The job of a worker process: serving one folder over HTTP until the process is ended.
#include "common/worker_protocol.h"

#include <string>

// Serves `directory` (or the default prototypes folder when empty) over HTTP on `server_port`, on
// every IPv4 interface, until the process is ended. Returns only when it cannot start (the folder
// cannot be entered, the port cannot be opened), with the reason written to standard error.
int plorin_server(const std::string &directory, int server_port = 8080);
