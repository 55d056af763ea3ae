#pragma once
// Pages with the live-reload script in them: one copy for each version of a page, shared by every
// client it goes to, however many there are.
#include <cstdint>
#include <map>
#include <memory>
#include <string>

class live_pages {
public:
    // The copy made for a page's version (its key and plain ETag), or nothing yet.
    std::shared_ptr<const std::string> copy_for(const std::string &key, const std::string &plain_etag) const;
    void keep(const std::string &key, const std::string &plain_etag, std::shared_ptr<const std::string> page);
    // Drops every copy, as the worker does when the folder changes or live reload goes off.
    void forget();

private:
    struct kept_page {
        std::string plain_etag;
        std::shared_ptr<const std::string> page;
    };
    std::map<std::string, kept_page> pages_;
    std::uint64_t bytes_ = 0;
};
