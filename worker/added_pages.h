#pragma once
// Pages with the additions in them: one copy for each version of a page and set of additions,
// shared by every client it goes to, however many there are.
#include "worker/page_additions.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>

class added_pages {
public:
    // The copy made for a page's version (its key and plain ETag) with `which`, or nothing yet.
    std::shared_ptr<const std::string> copy_for(const std::string &key, const std::string &plain_etag, page_additions which) const;
    void keep(const std::string &key, const std::string &plain_etag, page_additions which, std::shared_ptr<const std::string> page);
    // Drops every copy, as the worker does when the folder changes or an addition goes off.
    void forget();

private:
    struct kept_page {
        std::string plain_etag;
        page_additions which = 0;
        std::shared_ptr<const std::string> page;
    };
    std::map<std::string, kept_page> pages_;
    std::uint64_t bytes_ = 0;
};
