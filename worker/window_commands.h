#pragma once
// The window's commands, as a worker obeys them: live reload and private on or off, and who is
// invited. Each takes effect, then the worker answers on standard output.
#include <string_view>

struct worker_state;

// One command line; a line that is no command is ignored.
void obey(worker_state &worker, std::string_view line);
