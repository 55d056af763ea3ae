/*
 * Holds recently read files in memory, dropping them by age and by total size. An expired entry
 * goes when fresh() next looks it up; keep() empties the whole map when the new file would pass
 * the bound. The count in bytes_ must equal the summed content sizes in kept_, so both change
 * together.
 */
#include "worker/kept_files.h"

#include "worker/http_fields.h"

namespace {

// A bound on what is kept, well above one prototype's pages, scripts and style sheets.
constexpr std::size_t MOST_KEPT_BYTES = 32 * 1024 * 1024;

} // namespace

std::shared_ptr<const cached_file> kept_files::fresh(const std::string &key)
{
    const auto found = kept_.find(key);
    if (found == kept_.end())
        return nullptr;
    if (std::chrono::steady_clock::now() - found->second->loaded < FILE_CACHE_VALIDITY)
        return found->second;
    bytes_ -= found->second->content.size();
    kept_.erase(found);
    return nullptr;
}

std::shared_ptr<const cached_file> file_entry(std::string content, std::time_t modified, std::int64_t change_stamp)
{
    auto file = std::make_shared<cached_file>();
    // Must come before the move below, after which the size of content can't be relied on.
    file->etag = entity_tag(change_stamp, content.size());
    file->last_modified = http_date(modified);
    file->modified = modified;
    file->content = std::move(content);
    file->loaded = std::chrono::steady_clock::now();
    return file;
}

std::shared_ptr<const cached_file> kept_files::keep(const std::string &key, std::string content, std::time_t modified,
                                                    std::int64_t change_stamp)
{
    std::shared_ptr<const cached_file> file = file_entry(std::move(content), modified, change_stamp);
    // An older copy under the same key still counts here, so replacing it can empty the map too.
    if (bytes_ + file->content.size() > MOST_KEPT_BYTES)
        forget(); // they are all at most a second old: starting afresh costs little
    auto &slot = kept_[key];
    if (slot)
        bytes_ -= slot->content.size();
    slot = file;
    bytes_ += file->content.size();
    return file;
}

void kept_files::forget()
{
    kept_.clear();
    bytes_ = 0;
}
