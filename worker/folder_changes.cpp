#include "worker/folder_changes.h"

#include "common/worker_protocol.h"
#include "worker/event_stream.h"
#include "worker/live_reload.h"
#include "worker/worker_state.h"

#include <chrono>
#include <filesystem>
#include <string>

namespace {

// Pages reload once the folder has been this quiet after a change: an export writes hundreds of
// files, and a page reloaded halfway would show a mix.
constexpr auto QUIET_BEFORE_RELOAD = std::chrono::milliseconds(500);
constexpr auto HEARTBEAT_INTERVAL = std::chrono::seconds(20);

// Every open page reloads, or with `stop`, stops listening.
void tell_event_streams(worker_state &worker, std::string_view event, bool stop)
{
    // Ending a stream may end it at once, which takes it off the list: go through a copy.
    const std::vector<event_stream *> streams = worker.live.streams;
    for (event_stream *stream : streams)
        stream->send(event, stop);
}

void keep_streams_alive(worker_state &worker)
{
    worker.live.heartbeat.expires_after(HEARTBEAT_INTERVAL);
    worker.live.heartbeat.async_wait([&worker](const boost::system::error_code &ec) {
        if (ec || !worker.live.on)
            return;
        for (event_stream *stream : worker.live.streams) {
            if (stream->quiet())
                stream->send(LIVE_RELOAD_HEARTBEAT);
        }
        keep_streams_alive(worker);
    });
}

void on_folder_change(worker_state &worker);

bool watch_folder(worker_state &worker)
{
    worker.live.watching = worker.live.watch.start(worker.io, worker.root.folder(), [&worker] { on_folder_change(worker); });
    return worker.live.watching;
}

// The folder is watched while live reload or private is on: both need to know of new exports.
bool watch_wanted(const worker_state &worker)
{
    return worker.live.on || worker.access.on();
}

bool watch_as_needed(worker_state &worker)
{
    if (watch_wanted(worker))
        return worker.live.watching || watch_folder(worker);
    worker.live.watch.stop();
    worker.live.watching = false;
    worker.live.quiet.cancel();
    return true;
}

// Walked at most this far: a prototype has hundreds of files, not millions.
constexpr int MOST_ENTRIES_WALKED = 100000;

// The version of the folder as a time: when anything in it was last written, created, renamed or
// removed (a folder's own time changes with what it holds).
std::time_t newest_change(const std::filesystem::path &root)
{
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::file_time_type newest = fs::last_write_time(root, ec);
    int walked = 0;
    for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end && ++walked < MOST_ENTRIES_WALKED; it.increment(ec)) {
        std::error_code time_ec;
        const fs::file_time_type written = it->last_write_time(time_ec);
        if (!time_ec && written > newest)
            newest = written;
    }
    const auto system_time = std::chrono::time_point_cast<std::chrono::system_clock::duration>(
        newest - fs::file_time_type::clock::now() + std::chrono::system_clock::now());
    return std::chrono::system_clock::to_time_t(system_time);
}

// Tells the window which version of the folder visitors now see.
void say_folder_version(worker_state &worker)
{
    worker.answers.write(std::string(FOLDER_VERSION_ANSWER) + std::to_string(newest_change(worker.root.folder())) + "\n");
}

// The served folder was made anew: nothing kept of the old one is served, and it is the new one
// that live reload watches.
void on_root_replaced(worker_state &worker)
{
    worker.kept.forget();
    worker.gzip.forget();
    worker.live.pages.forget();
    if (watch_wanted(worker)) {
        watch_folder(worker);
        on_folder_change(worker);
    }
}

// A change in the folder: pages may need files that are kept, and reload once it is quiet.
void on_folder_change(worker_state &worker)
{
    if (worker.root.follow_replaced()) {
        on_root_replaced(worker);
        return;
    }
    // What is kept of the files may be of their earlier versions.
    worker.kept.forget();
    worker.gzip.forget();
    worker.live.pages.forget();
    worker.live.quiet.expires_after(QUIET_BEFORE_RELOAD);
    worker.live.quiet.async_wait([&worker](const boost::system::error_code &ec) {
        if (ec)
            return;
        if (worker.live.on)
            tell_event_streams(worker, LIVE_RELOAD_EVENT, false);
        if (worker.access.on())
            say_folder_version(worker);
    });
}

} // namespace

void check_root_now_and_then(worker_state &worker)
{
    const auto now = std::chrono::steady_clock::now();
    if (now < worker.next_root_check)
        return;
    worker.next_root_check = now + std::chrono::seconds(1);
    if (worker.root.follow_replaced())
        on_root_replaced(worker);
}

void set_live_reload(worker_state &worker, bool on)
{
    if (on != worker.live.on) {
        worker.live.on = on;
        if (on) {
            if (!watch_as_needed(worker))
                worker.answers.write("live reload: changes in the folder cannot be watched\n");
            keep_streams_alive(worker);
        } else {
            watch_as_needed(worker);
            worker.live.pages.forget();
            worker.live.heartbeat.cancel();
            tell_event_streams(worker, LIVE_RELOAD_STOP, true);
        }
    }
    // The window and the tests learn here that the change took effect.
    worker.answers.write(std::string(on ? LIVE_RELOAD_ON_ANSWER : LIVE_RELOAD_OFF_ANSWER) + "\n");
}

void set_private(worker_state &worker, bool on)
{
    worker.access.set_on(on);
    watch_as_needed(worker);
    worker.answers.write(std::string(on ? PRIVATE_ON_ANSWER : PRIVATE_OFF_ANSWER) + "\n");
    if (on)
        say_folder_version(worker);
}
