#include "worker/folder_changes.h"

#include "common/worker_protocol.h"
#include "worker/event_stream.h"
#include "worker/versions.h"
#include "worker/worker_state.h"

#include <algorithm>
#include <chrono>
#include <string>

namespace {

using std::chrono::milliseconds;

// The quiet that ends an export: at least this, and three times the longest pause between the
// export's writes so far, but never more than the most, so that a finished export is told within
// a few seconds.
constexpr milliseconds LEAST_QUIET{500};
constexpr milliseconds MOST_QUIET{1500};
constexpr int PAUSES_IN_QUIET = 3;
// A burst of writes ends after this long without any: the next write starts a new one.
constexpr milliseconds BURST_ENDS{5000};

// Paths looked at one by one at most, per settling: past that the whole folder is looked at.
constexpr std::size_t MOST_PATHS_NOTED = 20000;
// Paths told to pages at most: past that a page may as well reload.
constexpr std::size_t MOST_PATHS_TOLD = 2000;

void on_folder_change(worker_state &worker, const folder_change &change);

bool watch_folder(worker_state &worker)
{
    worker.watch.watching = worker.watch.watch.start(worker.io, worker.root.folder(),
                                                     [&worker](const folder_change &change) { on_folder_change(worker, change); });
    if (worker.watch.watching)
        worker.watch.contents.look_at_all(worker.root.folder(), [&worker, generation = ++worker.watch.generation](const content_changes &) {
            if (generation != worker.watch.generation || !worker.watch.watching)
                return;
            worker.watch.first_look_done = true;
            for (const auto &then : std::exchange(worker.watch.after_first_look, {}))
                then(worker);
        });
    return worker.watch.watching;
}

void note_written(watch_state &watch, const folder_change &change)
{
    watch.everything_written = watch.everything_written || change.everything;
    for (const std::string &path : change.paths) {
        if (watch.everything_written || watch.written.size() >= MOST_PATHS_NOTED || path.empty() || path == ".") {
            watch.everything_written = true;
            break;
        }
        watch.written.insert(path);
    }
    if (watch.everything_written)
        watch.written.clear();
}

// How long to wait for quiet after this batch of writes.
milliseconds quiet_after_batch(watch_state &watch)
{
    const auto now = std::chrono::steady_clock::now();
    const auto pause = std::chrono::duration_cast<milliseconds>(now - watch.last_batch);
    if (watch.last_batch.time_since_epoch().count() == 0 || pause > BURST_ENDS)
        watch.longest_pause = milliseconds(0);
    else
        watch.longest_pause = std::max(watch.longest_pause, pause);
    watch.last_batch = now;
    return std::clamp(watch.longest_pause * PAUSES_IN_QUIET, LEAST_QUIET, MOST_QUIET);
}

// Live reload, private links, review and versions all need to know of new exports.
bool watch_wanted(const worker_state &worker)
{
    return worker.live_reload || worker.access.on() || worker.review.on || worker.versions.on;
}

// Tells the window which version of the folder visitors now see, when it compares it with
// visits (private links) or with remarks (review).
void say_export_time(worker_state &worker)
{
    const std::optional<std::time_t> version = worker.made.current();
    if ((worker.access.on() || worker.review.on) && version)
        worker.answers.write(std::string(EXPORT_TIME_ANSWER) + std::to_string(*version) + "\n");
}

// What pages are told changed: URL paths of the files whose bytes differ.
void tell_pages(worker_state &worker, const content_changes &changes)
{
    std::set<std::string> paths;
    bool everything = false;
    for (const auto *list : {&changes.changed, &changes.added, &changes.removed})
        for (const std::string &path : *list) {
            if (paths.size() >= MOST_PATHS_TOLD)
                everything = true;
            else
                paths.insert("/" + path);
        }
    tell_event_streams(worker, reload_event(everything, everything ? std::set<std::string>() : paths), false);
}

void settle(worker_state &worker);

// The folder settled and its written files were read: what really changed is acted on, once.
void on_settled(worker_state &worker, std::uint64_t generation, const content_changes &changes)
{
    watch_state &watch = worker.watch;
    if (generation != watch.generation || !watch.watching)
        return;
    // Still being written: looked at again after the next quiet.
    if (!changes.unsettled.empty()) {
        watch.written.insert(changes.unsettled.begin(), changes.unsettled.end());
        watch.quiet.expires_after(MOST_QUIET);
        watch.quiet.async_wait([&worker](const boost::system::error_code &ec) {
            if (!ec)
                settle(worker);
        });
    }
    if (!changes.any() || changes.first) {
        if (worker.versions.owed && changes.unsettled.empty())
            keep_a_version(worker);
        return;
    }
    worker.made.changed(std::time(nullptr));
    // Pins may have moved with their widgets, or their widgets changed.
    forget_remark_lists(worker.review);
    place_pins_anew(worker);
    if (worker.live_reload)
        tell_pages(worker, changes);
    say_export_time(worker);
    keep_a_version(worker);
}

void settle(worker_state &worker)
{
    watch_state &watch = worker.watch;
    const auto heard = [&worker, generation = watch.generation](const content_changes &changes) {
        on_settled(worker, generation, changes);
    };
    if (watch.everything_written)
        watch.contents.look_at_all(worker.root.folder(), heard);
    else if (!watch.written.empty())
        watch.contents.look_at(worker.root.folder(), std::vector<std::string>(watch.written.begin(), watch.written.end()), heard);
    watch.written.clear();
    watch.everything_written = false;
}

// The served folder was made anew: nothing kept of the old one is served, and it is the new one
// that is watched, and compared with what the old one held.
void on_root_replaced(worker_state &worker)
{
    worker.kept.forget();
    worker.gzip.forget();
    worker.pages.forget();
    if (watch_wanted(worker)) {
        worker.watch.watch.start(worker.io, worker.root.folder(),
                                 [&worker](const folder_change &change) { on_folder_change(worker, change); });
        on_folder_change(worker, folder_change{{}, true});
    }
}

// Something was written: what is kept of the files may be of their earlier bytes; the rest waits
// until the folder is quiet.
void on_folder_change(worker_state &worker, const folder_change &change)
{
    if (worker.root.follow_replaced()) {
        on_root_replaced(worker);
        return;
    }
    worker.kept.forget();
    worker.gzip.forget();
    worker.pages.forget();
    note_written(worker.watch, change);
    worker.watch.quiet.expires_after(quiet_after_batch(worker.watch));
    worker.watch.quiet.async_wait([&worker](const boost::system::error_code &ec) {
        if (!ec)
            settle(worker);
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
    worker.watch.written.clear();
    worker.watch.everything_written = false;
    worker.watch.first_look_done = false;
    worker.watch.after_first_look.clear();
    ++worker.watch.generation;
    worker.watch.contents.forget();
    return true;
}

void after_first_look(worker_state &worker, std::function<void(worker_state &)> then)
{
    if (worker.watch.first_look_done || !worker.watch.watching)
        then(worker);
    else
        worker.watch.after_first_look.push_back(then);
}

void find_export_time(worker_state &worker)
{
    worker.made.find(worker.root.folder(), [&worker](std::time_t) { say_export_time(worker); });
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
