#include "worker/folder_changes.h"

#include "common/worker_protocol.h"
#include "worker/event_stream.h"
#include "worker/versions.h"
#include "worker/worker_state.h"

#include <chrono>
#include <string>

namespace {

// Pages reload once the folder has been this quiet after a change: an export writes hundreds of
// files, and a page reloaded halfway would show a mix.
constexpr auto QUIET_BEFORE_RELOAD = std::chrono::milliseconds(500);

// Paths told to pages at most, per change: past that a page may as well reload.
constexpr std::size_t MOST_PATHS_TOLD = 2000;

void on_folder_change(worker_state &worker, const folder_change &change);

bool watch_folder(worker_state &worker)
{
    worker.watch.watching = worker.watch.watch.start(worker.io, worker.root.folder(),
                                                     [&worker](const folder_change &change) { on_folder_change(worker, change); });
    return worker.watch.watching;
}

// Pages are told which paths changed, so that each reloads only when something it loaded did.
void note_change(watch_state &watch, const folder_change &change)
{
    watch.everything_changed = watch.everything_changed || change.everything;
    for (const std::string &path : change.paths) {
        if (watch.everything_changed || watch.changed.size() >= MOST_PATHS_TOLD) {
            watch.everything_changed = true;
            break;
        }
        watch.changed.insert("/" + path);
    }
    if (watch.everything_changed)
        watch.changed.clear();
}

// Live reload, private links, review and versions all need to know of new exports.
bool watch_wanted(const worker_state &worker)
{
    return worker.live_reload || worker.access.on() || worker.review.on || worker.versions.on;
}

// Tells the window which version of the folder visitors now see, when it compares it with
// visits (private links) or with remarks (review).
void say_folder_version(worker_state &worker)
{
    const std::optional<std::time_t> version = worker.version.current();
    if ((worker.access.on() || worker.review.on) && version)
        worker.answers.write(std::string(FOLDER_VERSION_ANSWER) + std::to_string(*version) + "\n");
}

// The served folder was made anew: nothing kept of the old one is served, and it is the new one
// that is watched.
void on_root_replaced(worker_state &worker)
{
    worker.kept.forget();
    worker.gzip.forget();
    worker.pages.forget();
    if (watch_wanted(worker)) {
        watch_folder(worker);
        on_folder_change(worker, folder_change{{}, true});
    }
}

// A change in the folder: pages may need files that are kept, and reload once it is quiet.
void on_folder_change(worker_state &worker, const folder_change &change)
{
    if (worker.root.follow_replaced()) {
        on_root_replaced(worker);
        return;
    }
    // What is kept of the files may be of their earlier versions.
    worker.kept.forget();
    worker.gzip.forget();
    worker.pages.forget();
    worker.version.changed(std::time(nullptr));
    // Which remarks speak of an earlier export, and the version, may have changed.
    forget_remark_lists(worker.review);
    note_change(worker.watch, change);
    worker.watch.quiet.expires_after(QUIET_BEFORE_RELOAD);
    worker.watch.quiet.async_wait([&worker](const boost::system::error_code &ec) {
        if (ec)
            return;
        if (worker.live_reload)
            tell_event_streams(worker, reload_event(worker.watch.everything_changed, worker.watch.changed), false);
        worker.watch.changed.clear();
        worker.watch.everything_changed = false;
        say_folder_version(worker);
        keep_a_version(worker);
    });
}

} // namespace

bool watch_as_needed(worker_state &worker)
{
    if (watch_wanted(worker))
        return worker.watch.watching || watch_folder(worker);
    worker.watch.watch.stop();
    worker.watch.watching = false;
    worker.watch.quiet.cancel();
    return true;
}

void find_folder_version(worker_state &worker)
{
    worker.version.find(worker.root.folder(), [&worker](std::time_t) { say_folder_version(worker); });
}

void check_root_now_and_then(worker_state &worker)
{
    const auto now = std::chrono::steady_clock::now();
    if (now < worker.next_root_check)
        return;
    worker.next_root_check = now + std::chrono::seconds(1);
    if (worker.root.follow_replaced())
        on_root_replaced(worker);
}
