#pragma once
// Everything one worker process holds while it serves: made by plorin_server and handed to every
// connection, so that nothing of it lives in file-level variables.
#include "worker/below_root.h"
#include "worker/compression.h"
#include "worker/connection_table.h"
#include "worker/kept_files.h"
#include "worker/folder_contents.h"
#include "worker/export_time.h"
#include "worker/folder_watch.h"
#include "worker/host_check.h"
#include "worker/line_writer.h"
#include "worker/added_pages.h"
#include "worker/page_additions.h"
#include "worker/private_access.h"
#include "worker/request_log.h"
#include "worker/review.h"
#include "worker/versions.h"

#include <utility> // Boost 1.74 Asio uses std::exchange without including it

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <functional>
#include <ctime>
#include <set>
#include <string>
#include <string_view>
#include <vector>

class event_stream;
struct worker_state;

// The folder watch, which runs while anything needs to hear of new exports (live reload, private
// links, review, versions), and what it learned.
struct watch_state {
    explicit watch_state(boost::asio::io_context &io) : quiet(io), contents(io) {}

    folder_watch watch;
    bool watching = false;
    // Moves on at every start of the watch, so that what an earlier one looked at is not taken
    // for this one's.
    std::uint64_t generation = 0;
    // What follows writes waits until the folder has been quiet for a moment.
    boost::asio::steady_timer quiet;
    // What the watch said was written since the folder last settled, as paths below it ("首页.html",
    // "images"); past a bound, or when the system lost track, everything.
    std::set<std::string> written;
    bool everything_written = false;
    // The burst of writes under way: when its last batch came, and its longest pause.
    std::chrono::steady_clock::time_point last_batch{};
    std::chrono::milliseconds longest_pause{0};
    // What each file holds, and whether it has been looked at since the watch started.
    folder_contents contents;
    bool first_look_done = false;
    std::vector<std::function<void(worker_state &)>> after_first_look;
};

// The pages' event streams, which live reload and review share: one per browser.
struct page_events_state {
    explicit page_events_state(boost::asio::io_context &io) : heartbeat(io) {}

    std::vector<event_stream *> streams;
    // Streams whose page is gone are found by writing to them now and then.
    boost::asio::steady_timer heartbeat;
};

struct worker_state {
    boost::asio::io_context io{1};
    boost::asio::ip::tcp::acceptor acceptor{io};
    served_folder root;
    connection_table connections;
    kept_files kept;
    gzip_store gzip;
    // Large text files compressed as they are sent, at once: each costs a core while it runs.
    std::size_t gzip_streams = 0;
    // Answers to the window's commands, on standard output.
    line_writer answers{io, stdout};
    request_log log{io};
    // Pages reload themselves when the folder changes; the window turns it on and off.
    bool live_reload = false;
    // Remarks that colleagues pin on the pages.
    review_state review{io};
    // Every export kept.
    versions_state versions{io};
    // Pages with the additions in them, one copy a version.
    added_pages pages;
    page_events_state events{io};
    watch_state watch{io};
    // Who may in while the server is private.
    private_access access;
    // The names of this computer that requests may give as their Host, and those the designer added.
    std::vector<std::string> host_names = this_computers_names();
    // The refused names already told to the window (bounded).
    std::set<std::string> refused_told;
    // When the export visitors see was made, for a private server to tell the window.
    export_time made{io};
    // Once the worker has fallen idle after a load, kept files go and freed memory goes back to
    // the system.
    boost::asio::steady_timer idle{io};
    // When to look next whether the served folder was replaced.
    std::chrono::steady_clock::time_point next_root_check{};

    // No request under way: every connection left, if any, is a page waiting to be told to
    // reload, which may stay open for hours.
    bool fallen_idle() const { return connections.open_count() == events.streams.size(); }
    // What the pages get added while on.
    page_additions additions() const
    {
        return (live_reload ? LIVE_RELOAD_ADDITION : 0) | (review.on ? REVIEW_ADDITION : 0) | (versions.on ? VERSIONS_ADDITION : 0);
    }
    // A connection ended: what a load left behind goes once the worker falls idle.
    void connection_closed();
    // Someone opened the server by a name this computer does not know: the window hears of each
    // name, one a computer can have, once, for the designer to allow in one step.
    void tell_refused_name(std::string_view host);

    // The text of the Date header, remade at most once a second.
    const std::string &date();

private:
    std::time_t date_made_ = 0;
    std::string date_text_;
};
