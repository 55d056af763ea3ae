/*
 * Holds at most one copy per key, given out while both its plain ETag and its additions match the
 * request, so a copy for another version replaces the old one.
 */
#include "worker/added_pages.h"

namespace {

// Every page of a few exports; a larger set starts afresh.
constexpr std::uint64_t MOST_KEPT_BYTES = 64 * 1024 * 1024;

} // namespace

std::shared_ptr<const std::string> added_pages::copy_for(const std::string &key, const std::string &plain_etag,
                                                         page_additions which) const
{
    const auto found = pages_.find(key);
    if (found == pages_.end() || found->second.plain_etag != plain_etag || found->second.which != which)
        return nullptr;
    return found->second.page;
}

void added_pages::keep(const std::string &key, const std::string &plain_etag, page_additions which,
                       std::shared_ptr<const std::string> page)
{
    if (bytes_ + page->size() > MOST_KEPT_BYTES)
        forget();
    kept_page &slot = pages_[key];
    // The replaced copy's size must leave the total before the slot is overwritten, or bytes_
    // would creep upward and clear the map too early.
    if (slot.page)
        bytes_ -= slot.page->size();
    bytes_ += page->size();
    slot = {plain_etag, which, std::move(page)};
}

void added_pages::forget()
{
    pages_.clear();
    bytes_ = 0;
}
