#include "worker/gzip_form.h"

#include "worker/read_version.h"
#include "worker/worker_state.h"

#include <boost/asio/post.hpp>

namespace {

// Compresses a job a slice per turn of the event loop, so that clients are served in between.
void step_gzip(worker_state &worker, std::shared_ptr<gzip_job> job)
{
    boost::asio::post(worker.io, [job, &worker] {
        if (!worker.gzip.step(*job))
            step_gzip(worker, job);
    });
}

} // namespace

bool ask_gzip_form(worker_state &worker, found &what, std::shared_ptr<const std::string> plain, gzip_waiter waiter)
{
    if (what.gzip_form) {
        waiter.ready(std::move(what.gzip_form));
        return true;
    }
    const std::string_view plain_etag = std::get<served_file>(what.what).etag;
    // Nothing is read or compressed for a client that has already gone.
    if (worker.gzip.join(what.key, plain_etag, waiter) || !waiter.still_waiting())
        return true;
    if (!plain) {
        // One version, the one the reply names, or none: never a body that mixes two.
        version_read read = read_one_version(what.file, what.facts);
        what.file = open_file();
        if (read.outcome != read_outcome::whole)
            return false;
        plain = std::make_shared<const std::string>(std::move(read.content));
    }
    step_gzip(worker, worker.gzip.start(what.key, plain_etag, *plain, plain, std::move(waiter)));
    return true;
}
