#pragma once
// Small files kept for a moment. Browsers ask for the same page, script and style sheet again and
// again; each is opened, checked and read at most once a second instead of on every request. A
// file re-exported on disk is seen within that second, and a kept file is always one whole
// version of it, never a mix of old and new bytes.
#include <chrono>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>

// Files up to this size are kept; larger ones are streamed from disk.
inline constexpr std::uint64_t FILE_CACHE_LARGEST = 64 * 1024;
// How long a kept file is served without looking at the disk again.
inline constexpr auto FILE_CACHE_VALIDITY = std::chrono::seconds(1);

struct cached_file {
    std::string content;
    std::time_t modified = 0;
    std::string etag;
    std::string last_modified; // as an HTTP date
    std::chrono::steady_clock::time_point loaded;
};

// The file kept for a decoded URL path, while it is fresh; nothing otherwise.
std::shared_ptr<const cached_file> fresh_cached_file(const std::string &decoded_path);

// An entry for a file's content that is served but not kept (it changed while it was read).
std::shared_ptr<const cached_file> file_entry(std::string content, std::time_t modified, std::int64_t change_stamp);

// A whole file just read (its content unchanged from the first byte to the last), kept for the path.
std::shared_ptr<const cached_file> keep_file(const std::string &decoded_path, std::string content, std::time_t modified,
                                             std::int64_t change_stamp);

// Drops every kept file, as the worker does when it falls idle.
void forget_cached_files();
