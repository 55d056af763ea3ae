#pragma once
// The program folder and the default prototypes folder below it, and the UTF-8 text form of paths
// that both processes use.
#include <string>

// The folder of this executable, as text (UTF-8), with the system's own separators.
std::string program_folder();

// "<program folder>/prototypes", joined as plain text and never normalised.
std::string default_prototype_folder();

// Creates the default prototypes folder when nothing exists at its path; failures are ignored.
void is_there_a_default_prototype_folder();

// Text paths are UTF-8; the file system wants its own form of them.
#include <filesystem>
std::filesystem::path path_from_utf8(const std::string &text);
std::string path_to_utf8(const std::filesystem::path &path);
