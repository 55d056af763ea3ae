#pragma once
#include <string>

// The hint that follows a server's address message, both in the worker's console and in the window.
inline constexpr const char *START_HINT =
    "如你的原型由plorin生成，请在地址后加上'/start.html'以保证浏览体验";

// "serving at: {address}:{port}\nprototypes directory: {folder}"
std::string address_message(const std::string &address, int port, const std::string &folder);

// How a worker that cannot start ends, so that the window can name the cause in its own words;
// the system's own text goes to standard error.
enum worker_exit_code : int {
    WORKER_FAILED = 1,
    WORKER_BAD_ARGUMENTS = 2,
    FOLDER_UNUSABLE = 3,
    PORT_TAKEN = 4,
    PORT_OUT_OF_RANGE = 5,
    PORT_NOT_PERMITTED = 6,
};

// Serves `directory` (or the default prototypes folder when empty) over HTTP on `server_port`, on
// every IPv4 interface, until the process is ended. Returns only when it cannot start (the folder
// cannot be entered, the port cannot be opened), with the reason written to standard error.
int plorin_server(const std::string &directory, int server_port = 8080);
