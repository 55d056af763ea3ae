// Entry point. One executable plays two roles: the window that the user starts, and the worker
// that serves one folder ("Plorin_Server --serve FOLDER [PORT]"), which the window launches.
#include "app/main_window.h"
#include "app/program_folder.h"
#include "servers/http_worker.h"
#include "servers/registry.h"

#include <QApplication>

#include <charconv>
#include <cstring>
#include <iostream>
#include <string>

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

int run_worker(int argc, char **argv)
{
    const std::string folder = argc > 2 ? argv[2] : "";
    int port = 8080;
    if (argc > 3) {
        const char *text = argv[3];
        const char *end = text + std::strlen(text);
        const auto [stop, error] = std::from_chars(text, end, port);
        if (error != std::errc() || stop != end) {
            std::cerr << "cannot open port " << text << ": not a port number" << std::endl;
            return 2;
        }
    }
    return plorin_server(folder, port);
}

} // namespace

int main(int argc, char **argv)
{
#ifdef _WIN32
    // Console lines are UTF-8, like the texts they carry.
    SetConsoleOutputCP(CP_UTF8);
#endif
    // The worker check comes before anything else: a worker makes no folder and no window.
    if (argc > 1 && std::strcmp(argv[1], "--serve") == 0)
        return run_worker(argc, argv);

    is_there_a_default_prototype_folder();
    QApplication app(argc, argv);
    server_ui();
    end_all_servers();
    return 0;
}
