/*
 * Holds file contents in memory by decoded URL path, each with its ETag and HTTP date made once
 * for all replies that use it. A lookup that finds an expired entry removes it and returns null,
 * and the caller then reads the disk and hands the result to keep_file. The map and its byte total
 * have no lock, so they must stay on one thread.
 */
#include "servers/file_cache.h"

#include "servers/http_util.h"

#include <unordered_map>

namespace {

// A bound on what is kept, well above one prototype's pages, scripts and style sheets.
constexpr std::size_t MOST_KEPT_BYTES = 32 * 1024 * 1024;

std::unordered_map<std::string, std::shared_ptr<const cached_file>> KEPT;
// Sum of content.size() over KEPT; paths and tags are not counted.
std::size_t KEPT_BYTES = 0;

} // namespace

std::shared_ptr<const cached_file> fresh_cached_file(const std::string &decoded_path)
{
    const auto found = KEPT.find(decoded_path);
    if (found == KEPT.end())
        return nullptr;
    if (std::chrono::steady_clock::now() - found->second->loaded < FILE_CACHE_VALIDITY)
        return found->second;
    KEPT_BYTES -= found->second->content.size();
    // A reply still sending this entry holds its own shared_ptr, so the bytes outlive the erase.
    KEPT.erase(found);
    return nullptr;
}

std::shared_ptr<const cached_file> file_entry(std::string content, std::time_t modified, std::int64_t change_stamp)
{
    auto file = std::make_shared<cached_file>();
    // Must precede the move of content below, while its size is still the file's.
    file->etag = entity_tag(change_stamp, content.size());
    file->last_modified = http_date(modified);
    file->modified = modified;
    file->content = std::move(content);
    file->loaded = std::chrono::steady_clock::now();
    return file;
}

std::shared_ptr<const cached_file> keep_file(const std::string &decoded_path, std::string content, std::time_t modified,
                                             std::int64_t change_stamp)
{
    std::shared_ptr<const cached_file> file = file_entry(std::move(content), modified, change_stamp);
    // 512 files of 64 KiB fit exactly; one more byte empties the map first.
    if (KEPT_BYTES + file->content.size() > MOST_KEPT_BYTES)
        forget_cached_files(); // they are all at most a second old: starting afresh costs little
    // Taken after the possible clear, which would leave the reference dangling; a new path yields
    // a null slot.
    auto &slot = KEPT[decoded_path];
    if (slot)
        KEPT_BYTES -= slot->content.size();
    slot = file;
    KEPT_BYTES += file->content.size();
    return file;
}

void forget_cached_files()
{
    KEPT.clear();
    KEPT_BYTES = 0;
}
