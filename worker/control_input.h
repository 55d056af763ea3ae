#pragma once
// Commands from the window to its worker, one line each on the worker's standard input, which is
// a pipe that the window holds. A worker started from a terminal reads nothing there: a
// background job that read its terminal would be stopped by the shell.
#include <functional>
#include <string_view>

namespace boost::asio {
class io_context;
}

// Hands each line that arrives (without its line end) to `command`, on the io_context's thread.
void read_commands(boost::asio::io_context &io, std::function<void(std::string_view line)> command);
