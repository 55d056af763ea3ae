#pragma once
// Every export kept, as the worker keeps it: once the folder has settled after a change (and as
// keeping turns on), the folder's files are kept as a version in the program folder's store, on a
// thread of the store's own, one keeping at a time, and the oldest unnamed versions go past the
// bound. The window hears of each version kept.
#include "common/version_store.h"
#include "worker/store_keeper.h"

#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <string_view>
#include <unordered_map>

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
    // The folder as it was last looked at is not kept yet (it was written to while it was kept).
    bool owed = false;
    std::uint64_t limit = DEFAULT_VERSIONS_LIMIT;

    // What colleagues ask of the versions kept (version_views.h), on a connection of its own, so
    // that a long keeping holds none of them up.
    store_keeper<version_store> reader;
    // The version each invited person last looked at the changes of, and the window's word of
    // when each was last here, by their invitation.
    std::unordered_map<std::uint64_t, std::int64_t> looked;
    std::unordered_map<std::uint64_t, std::int64_t> last_visit_ms;
    // The reader's own: only ever touched on its thread.
    std::shared_ptr<struct version_memory> memory;
};

// The bound from the settings, in GB (a number from 1 to 1,000; anything else is not taken).
void set_versions_limit(worker_state &worker, std::string_view gigabytes);
// The folder settled after a change: it is kept as a version, if versions are kept.
void keep_a_version(worker_state &worker);
// The disk ran short: what kept versions no longer need goes, and then the oldest past the bound.
void make_room(worker_state &worker);
