/*
 * Builds the events that pages listen for and keeps the long-lived connections they are sent on.
 * Text goes through two buffers, so that one write is under way at a time and whatever comes
 * meanwhile follows in the next. A stream is owned by its own pending read and write handlers; the
 * worker's list holds plain pointers, which the destructor takes off. Closing the socket makes
 * those handlers finish, and the stream goes with the last of them.
 */
#include "worker/event_stream.h"

#include "common/json_text.h"
#include "worker/worker_state.h"

#include <nlohmann/json.hpp>

#include <boost/asio/write.hpp>

#include <algorithm>

namespace asio = boost::asio;

namespace {

constexpr auto HEARTBEAT_INTERVAL = std::chrono::seconds(20);

} // namespace

std::string remarks_event_for_every_page()
{
    return "event: remarks\ndata: *\n\n";
}

std::string remarks_event(std::string_view page, std::int64_t remark_id)
{
    return "event: remarks\ndata: " + json_text(nlohmann::json{{"page", page}, {"id", remark_id}}) + "\n\n";
}

std::string reload_event(bool everything, const std::set<std::string> &paths)
{
    nlohmann::json data;
    if (everything) {
        data["paths"] = "*";
    } else {
        // Made an array first, so that an empty set gives [] and not null.
        data["paths"] = nlohmann::json::array();
        for (const std::string &path : paths)
            data["paths"].push_back(path);
    }
    // A name that is no valid UTF-8 cannot be told apart: then every page looks again.
    return "event: reload\ndata: " + json_text(data) + "\n\n";
}

void tell_event_streams(worker_state &worker, std::string_view text, bool last)
{
    // Ending a stream may end it at once, which takes it off the list: go through a copy.
    const std::vector<event_stream *> streams = worker.events.streams;
    for (event_stream *stream : streams)
        stream->send(text, last);
}

void keep_streams_alive(worker_state &worker)
{
    // Setting the expiry cancels a wait still pending, so a second call leaves one heartbeat
    // running, not two.
    worker.events.heartbeat.expires_after(HEARTBEAT_INTERVAL);
    worker.events.heartbeat.async_wait([&worker](const boost::system::error_code &ec) {
        // With no additions on, the heartbeat stops here, and it takes a new call to start it
        // again.
        if (ec || worker.additions() == 0)
            return;
        for (event_stream *stream : worker.events.streams) {
            if (stream->quiet())
                stream->send(HEARTBEAT);
        }
        keep_streams_alive(worker);
    });
}

void event_stream::open(worker_state &worker, connection_socket socket, std::string_view head, std::uint64_t person_id)
{
    auto stream = std::make_shared<event_stream>(worker, std::move(socket));
    stream->person_id = person_id;
    worker.events.streams.push_back(stream.get());
    stream->send(std::string(head) + std::string(EVENTS_OPENING));
    stream->watch_for_hangup();
}

event_stream::event_stream(worker_state &worker, connection_socket socket)
    : worker_(worker), socket_(std::move(socket)), watchdog_(socket_.get_executor())
{
    // Writing, for the choice of whom to close when full: it waits for the server, not the client.
    slot.phase = connection_phase::writing;
    slot.since = slot.progress = std::chrono::steady_clock::now();
    worker_.connections.add(this);
}

event_stream::~event_stream()
{
    worker_.connections.remove(this);
    std::erase(worker_.events.streams, this);
    worker_.connection_closed();
}

void event_stream::send(std::string_view text, bool last)
{
    // The bytes in sending_ must stay put while they are written, so new text waits here: with A
    // under way, B and C go out together in the next write.
    outbox_ += text;
    if (last)
        after_ = after_sending::end;
    if (sending_.empty())
        send_next();
}

void event_stream::send_next()
{
    sending_.swap(outbox_);
    watchdog_.expires_after(worker_.connections.write_timeout());
    // Only a weak pointer is held, so the timer does not keep a finished stream alive. A write
    // that outlasts the timeout closes the stream.
    watchdog_.async_wait([weak = weak_from_this()](const boost::system::error_code &ec) {
        if (auto self = weak.lock(); self && !ec)
            self->close_stream();
    });
    asio::async_write(socket_, asio::buffer(sending_), [self = shared_from_this()](const boost::system::error_code &ec, std::size_t) {
        self->watchdog_.cancel();
        self->sending_.clear();
        if (ec) {
            self->close_stream();
            return;
        }
        self->slot.progress = std::chrono::steady_clock::now();
        // The end is considered only with nothing left waiting, so text queued meanwhile still
        // goes out.
        if (!self->outbox_.empty())
            self->send_next();
        else if (self->after_ == after_sending::end)
            self->close_stream();
    });
}

void event_stream::close_stream()
{
    // Errors are dropped, as this can run twice: closing also fails the pending read, whose
    // handler calls it again.
    boost::system::error_code ec;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
    socket_.close(ec);
    watchdog_.cancel();
}

void event_stream::evict()
{
    boost::system::error_code ec;
    socket_.close(ec);
    watchdog_.cancel();
}

// A page that goes closes its stream: the read ends then, and so does the stream.
void event_stream::watch_for_hangup()
{
    socket_.async_read_some(asio::buffer(discard_), [self = shared_from_this()](const boost::system::error_code &ec, std::size_t) {
        if (ec) {
            self->close_stream();
            return;
        }
        self->watch_for_hangup();
    });
}
