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
#include <unordered_map>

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

// An entry for a file's content that is served but not kept.
std::shared_ptr<const cached_file> file_entry(std::string content, std::time_t modified, std::int64_t change_stamp);

class kept_files {
public:
    // The file kept under `key`, while it is fresh; nothing otherwise.
    std::shared_ptr<const cached_file> fresh(const std::string &key);
    // A whole file just read (its content unchanged from the first byte to the last), kept under
    // `key`.
    std::shared_ptr<const cached_file> keep(const std::string &key, std::string content, std::time_t modified,
                                            std::int64_t change_stamp);
    // Drops every kept file, as the worker does when it falls idle or the folder changes.
    void forget();

private:
    std::unordered_map<std::string, std::shared_ptr<const cached_file>> kept_;
    std::size_t bytes_ = 0;
};
