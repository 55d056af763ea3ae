#pragma once
// File helpers shared by the tests, on every system.
#include <string>

// A new empty folder below the system's temporary folder.
std::string make_temp_dir();
void write_file(const std::string &path, const std::string &content);
std::string read_file(const std::string &path);
// The data of a gzip stream; "not gzip" or "broken gzip" when it is none.
std::string gunzip(const std::string &data);
