#pragma once
// What a folder's group has not been told of yet: new remarks, new replies, remarks resolved,
// read from the remarks as they are now against what the last message took in.
#include "app/chat_message.h"
#include "app/chat_store.h"
#include "common/remark_store.h"

#include <functional>
#include <vector>

struct digest_made {
    std::vector<digest_item> items;
    // What the group will have been told of once this goes.
    std::set<std::int64_t> open, resolved;
    std::int64_t newest_reply = 0;
};

// `link_of` gives the address that opens a remark's pin, for colleagues.
digest_made digest_since(const chat_settings &told, const std::vector<remark> &remarks,
                         const std::function<QString(const remark &)> &link_of);
