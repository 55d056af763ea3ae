#include "worker/connection_limits.h"

#include <algorithm>
#include <tuple>

#ifndef _WIN32
#include <climits>
#include <sys/resource.h>
#endif

namespace {

// Beyond this, memory rather than descriptors is what runs out.
constexpr int MOST_CONNECTIONS = 10000;
// Descriptors kept for the process itself: the listening socket, the served folder, the console.
constexpr int RESERVED_DESCRIPTORS = 32;

} // namespace

connection_slot *least_useful(const std::vector<connection_slot *> &slots)
{
    connection_slot *chosen = nullptr;
    // Lower is less useful: idle before reading before writing, then the oldest time in its phase.
    auto rank = [](const connection_slot *slot) {
        const auto when = slot->phase == connection_phase::writing ? slot->progress : slot->since;
        return std::make_tuple(int(slot->phase), when);
    };
    for (connection_slot *slot : slots) {
        if (!slot->leaving && (!chosen || rank(slot) < rank(chosen)))
            chosen = slot;
    }
    return chosen;
}

int connection_capacity()
{
#ifdef _WIN32
    return MOST_CONNECTIONS; // sockets are not bounded by a descriptor limit there
#else
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return 64;
    rlim_t wanted = limit.rlim_max;
#ifdef __APPLE__
    wanted = std::min<rlim_t>(wanted, OPEN_MAX); // macOS refuses RLIM_INFINITY here
#endif
    if (wanted > limit.rlim_cur) {
        rlimit raised = limit;
        raised.rlim_cur = wanted;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0)
            limit = raised;
    }
    const rlim_t usable = limit.rlim_cur > rlim_t(RESERVED_DESCRIPTORS + 32) ? limit.rlim_cur - RESERVED_DESCRIPTORS : 32;
    return int(std::min<rlim_t>(usable / 2, MOST_CONNECTIONS));
#endif
}
