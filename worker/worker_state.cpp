/*
 * Small upkeep for the worker: kept files dropped after a load, refused host names passed on, the
 * Date text cached.
 */
#include "worker/worker_state.h"

#include "common/worker_protocol.h"
#include "worker/http_fields.h"

#ifdef __GLIBC__
#include <malloc.h>
#endif

void worker_state::connection_closed()
{
    if (!fallen_idle())
        return;
    // Setting the expiry cancels a wait still pending, which then ends with ec set: each closing
    // that leaves the worker idle starts the second afresh.
    idle.expires_after(std::chrono::seconds(1));
    idle.async_wait([this](const boost::system::error_code &ec) {
        if (ec || !fallen_idle())
            return;
        kept.forget();
#ifdef __GLIBC__
        ::malloc_trim(0);
#endif
    });
}

void worker_state::tell_refused_name(std::string_view host)
{
    const std::optional<std::string> name = name_to_offer(host);
    // Tested before the insert, so the set stops at 64 names and a 65th goes untold.
    if (!name || refused_told.size() >= 64 || !refused_told.insert(*name).second)
        return;
    answers.write(std::string(HOST_REFUSED_ANSWER) + *name + "\n");
}

const std::string &worker_state::date()
{
    const std::time_t now = std::time(nullptr);
    if (now != date_made_) {
        date_made_ = now;
        date_text_ = http_date(now);
    }
    return date_text_;
}
