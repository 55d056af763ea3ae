#pragma once
// The scripts in worker/scripts/, built into the program (see CMakeLists.txt): the event hub a
// page listens through, the shared worker behind it, live reload's part, and the review script.
#include <string_view>

std::string_view events_script();
std::string_view events_worker_script();
std::string_view live_reload_script();
std::string_view review_script();
