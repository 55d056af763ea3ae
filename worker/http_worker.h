#pragma once
// The job of a worker process: serving one folder over HTTP until the process is ended.
#include "common/worker_protocol.h"

#include <optional>
#include <string>
#include <vector>

// What a worker is started with besides its folder and port.
struct serve_options {
    // Only these people get in: each gets a key for as long as the process lives, and a line
    // "NAME: LINK" after the address lines; with none, no one until people are invited over
    // standard input. Nothing: open to everyone.
    std::optional<std::vector<std::string>> private_names;
    // Remarks are collected from the start.
    bool review = false;
    // Every export is kept from the start.
    bool versions = false;
};

// Serves `directory` (or the default prototypes folder when empty) over HTTP on `server_port`, on
// every IPv4 interface, until the process is ended. Returns only when it cannot start (the folder
// cannot be entered, the port cannot be opened), with the reason written to standard error.
int plorin_server(const std::string &directory, int server_port = 8080, const serve_options &options = {});
