#pragma once
// What a file of an export holds, told by its size and SHA-256: the same bytes are the same file,
// whenever and however often they were written. The worker keeps this of the served folder, and a
// kept version is made of it.
#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <vector>

struct file_content {
    std::uint64_t size = 0;
    // As the file system gives it, to see whether the file was written again since it was read.
    std::int64_t modified = 0;
    std::string sha256; // hex
    bool operator==(const file_content &) const = default;
};

// Every regular file below a folder (links are not followed), by its path (UTF-8, "/" between
// parts: "images/a.png").
using folder_snapshot = std::map<std::string, file_content>;

// Reads `file` and hashes it, writing what it reads to `copy` as well when one is given; nothing
// when it is not a regular file, cannot be read (or copied), or was written while it was read.
std::optional<file_content> content_of(const std::filesystem::path &file, std::ostream *copy = nullptr);

// Whether `file` still has the size and time that `content` was read with.
bool unchanged_since(const std::filesystem::path &file, const file_content &content);

// `file` below `root` as a snapshot names it.
std::string snapshot_path(const std::filesystem::path &file, const std::filesystem::path &root);

// Every file below `folder` (a snapshot path below `root`, "" for all of it) into `found`; what
// was being written meanwhile into `unsettled`.
void look_below(const std::filesystem::path &root, const std::string &folder, folder_snapshot &found, std::vector<std::string> &unsettled);
