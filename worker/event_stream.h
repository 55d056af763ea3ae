#pragma once
// A page's event stream (a browser's, through its shared worker): once a page asks for it, the
// HTTP exchange is over and the connection becomes this, open until the page goes, or until
// neither live reload nor review is on. It holds a place among the connections like any other, and gives it up like any
// other when the worker is full; the page then connects again.
#include "worker/connection_socket.h"
#include "worker/connection_table.h"

#include <boost/asio/steady_timer.hpp>

#include <array>
#include <memory>
#include <set>
#include <string>
#include <string_view>

struct worker_state;

// What opens a stream (how long the browser waits before reconnecting), and its messages: the
// folder changed (reload), the remarks of a page changed, and no more events (stop).
inline constexpr std::string_view EVENTS_OPENING = "retry: 3000\n\n";
inline constexpr std::string_view STOP_EVENT = "event: stop\ndata: 1\n\n";
// A comment line, so that a stream whose page is gone is noticed and closed.
inline constexpr std::string_view HEARTBEAT = ":\n\n";
// Every page's remarks may have changed (the designer's word from the window): pages read theirs again.
std::string remarks_event_for_every_page();
// One remark of a page (its key) changed: pages of that page read that one alone.
std::string remarks_event(std::string_view page, std::int64_t remark_id);
// The folder changed: at `paths` (URL paths, decoded), or at whatever pages loaded.
std::string reload_event(bool everything, const std::set<std::string> &paths);

// Sends `text` to every open stream; with `last`, each ends once it is out.
void tell_event_streams(worker_state &worker, std::string_view text, bool last);
// Writes a heartbeat now and then to streams with nothing under way, so that a page that went
// without a word is noticed and its stream closed, while pages have anything to hear.
void keep_streams_alive(worker_state &worker);

class event_stream : public connection, public std::enable_shared_from_this<event_stream> {
public:
    // Takes over `socket` and sends `head` (the reply's header) with the stream's opening.
    // `person_id`: whom a private server let in on it.
    static void open(worker_state &worker, connection_socket socket, std::string_view head, std::uint64_t person_id);

    event_stream(worker_state &worker, connection_socket socket);
    ~event_stream() override;

    // Sends `text` after whatever is under way; with `last`, the stream ends once it is out.
    void send(std::string_view text, bool last = false);
    // Nothing is being sent: a heartbeat would not wait behind anything.
    bool quiet() const { return sending_.empty(); }

    void evict() override;

private:
    enum class after_sending { go_on, end };

    void send_next();
    void close_stream();
    void watch_for_hangup();

    worker_state &worker_;
    connection_socket socket_;
    boost::asio::steady_timer watchdog_;
    std::string outbox_;
    std::string sending_;
    after_sending after_ = after_sending::go_on;
    // Bytes from the client are read only to notice it hanging up.
    std::array<char, 256> discard_{};
};
