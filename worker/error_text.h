#pragma once
// A system failure's text as the window reads it from the worker's standard error.
#include <string>
#include <system_error>

// The failure's text in UTF-8, as the window reads it. On Windows the runtime would give system
// messages in the ANSI code page (GBK on Chinese Windows).
std::string error_text(const std::error_code &ec);
