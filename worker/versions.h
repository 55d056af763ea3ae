#pragma once
// Every export kept, as the worker keeps it: once the folder has settled after a change (and as
// keeping turns on), the folder's files are kept as a version in the program folder's store, on a
// thread of the store's own, one keeping at a time, and the oldest unnamed versions go past the
// bound. The window hears of each version kept.
#include "common/version_store.h"
#include "worker/store_keeper.h"

#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <string_view>

struct worker_state;

#include "common/worker_protocol.h"

// What the versions of all folders may take at most, unless the settings say otherwise.
inline constexpr std::uint64_t DEFAULT_VERSIONS_LIMIT = std::uint64_t(DEFAULT_VERSIONS_LIMIT_GB) << 30;

struct versions_state {
    explicit versions_state(boost::asio::io_context &io);

    bool on = false;
    store_keeper<version_store> keeper;
    // A keeping under way, and whether the folder changed again meanwhile.
    bool keeping = false;
    bool again = false;
    std::uint64_t limit = DEFAULT_VERSIONS_LIMIT;
};

void switch_versions(worker_state &worker, bool on);
// The bound from the settings, in GB (a number from 1 to 1,000; anything else is not taken).
void set_versions_limit(worker_state &worker, std::string_view gigabytes);
// The folder settled after a change: it is kept as a version, if versions are kept.
void keep_a_version(worker_state &worker);
