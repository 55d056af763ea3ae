#pragma once
// The scripts in worker/scripts/, built into the program (see CMakeLists.txt): the event hub a
// page listens through, the shared worker behind it, live reload's part, the review script, the notice of
// changes since a colleague last looked, and the script of the changes and compare pages.
#include <string_view>

std::string_view events_script();
std::string_view events_worker_script();
std::string_view live_reload_script();
std::string_view review_script();
std::string_view notice_script();
std::string_view history_script();
