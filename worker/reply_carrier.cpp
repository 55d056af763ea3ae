#include "worker/reply_carrier.h"

#include "worker/gzip_form.h"
#include "worker/read_version.h"
#include "worker/worker_state.h"

#include <boost/asio/write.hpp>

#include <array>
#include <ctime>

namespace asio = boost::asio;

namespace {

// Large text files compressed as they are sent, at once; past this they go as they are.
constexpr std::size_t MOST_GZIP_STREAMS = 2;
// Files up to this size go out in the same write as the header; larger ones are sent from disk.
constexpr std::uint64_t INLINE_FILE_LIMIT = 64 * 1024;

} // namespace

reply_carrier::reply_carrier(worker_state &worker) : worker_(worker), watchdog_(worker.io) {}

void reply_carrier::reply_to_found(unsigned additions)
{
    const served_file *file = std::get_if<served_file>(&found_.what);
    request_facts facts = facts_;
    facts.now = std::time(nullptr);
    facts.room_to_compress = worker_.gzip.room_for(file ? file->size : 0);
    facts.room_to_stream = worker_.gzip_streams < MOST_GZIP_STREAMS;
    carry_out(decide_reply(facts, found_.what, additions));
}

void reply_carrier::carry_out(reply decided)
{
    reply_ = std::move(decided);
    after_ = std::monostate{};
    const bool body = reply_.send_body;
    if (reply_.body == body_source::file_gzip)
        return send_gzip_form();
    if (reply_.body == body_source::gzip_stream && body)
        after_.emplace<gzip_stream_body>(worker_.gzip_streams, reply_.length);
    if (reply_.body == body_source::file_range && body && reply_.length <= INLINE_FILE_LIMIT) {
        auto content = std::make_shared<std::string>(std::size_t(reply_.length), '\0');
        if (!read_exactly(found_.file, reply_.first, *content) || !still_the_version_sent())
            return;
        reply_.memory = std::move(content);
        reply_.first = 0;
    } else if (reply_.body == body_source::file_range && body) {
        after_ = file_body{reply_.first, reply_.length, client_here_ ? file_sending::copy : sending_for(reply_.length)};
    }
    send_head();
}

// The gzip form of the file (worker/gzip_form.h), then the head with it.
void reply_carrier::send_gzip_form()
{
    compressing();
    gzip_waiter waiter;
    waiter.ready = [self = carrier_self()](std::shared_ptr<const gzip_body> body) { self->gzip_form_made(std::move(body)); };
    waiter.still_waiting = [weak = std::weak_ptr<reply_carrier>(carrier_self())] {
        const auto self = weak.lock();
        return self && !peer_has_left(self->body_socket());
    };
    if (!ask_gzip_form(worker_, found_, reply_.memory, std::move(waiter)))
        carry_out(decide_reply(facts_, status_page{503, "Retry-After", "1"}, worker_.additions()));
}

void reply_carrier::gzip_form_made(std::shared_ptr<const gzip_body> body)
{
    // The compression took a while: the request may no longer be let in.
    if (std::optional<requested> refused = refused_now())
        return carry_out(decide_reply(facts_, *refused, worker_.additions()));
    complete_gzip_reply(reply_, std::shared_ptr<const std::string>(body, &body->content));
    send_head();
}

// The head, and in the same write the body when it is in memory (none for HEAD); the rest of the
// body after it.
void reply_carrier::send_head()
{
    head_going(reply_);
    write_reply_head(reply_, worker_.date(), head_);
    std::string_view body;
    if (reply_.send_body && reply_.memory && reply_.body != body_source::gzip_stream)
        body = std::string_view(*reply_.memory).substr(std::size_t(reply_.first), std::size_t(reply_.length));
    const std::shared_ptr<reply_carrier> self = carrier_self();
    watchdog_.expires_after(body_write_timeout());
    watchdog_.async_wait([weak = std::weak_ptr<reply_carrier>(self)](const boost::system::error_code &ec) {
        if (auto carrier = weak.lock(); carrier && !ec) {
            boost::system::error_code ignored;
            carrier->body_socket().close(ignored);
        }
    });
    const std::array<asio::const_buffer, 2> pieces{asio::buffer(head_), asio::buffer(body.data(), body.size())};
    asio::async_write(body_socket(), pieces, [self](const boost::system::error_code &ec, std::size_t) {
        self->watchdog_.cancel();
        if (!ec)
            send_body(self, self->after_);
    });
}

// False when the file open in found_ is no longer the version the reply began to send: the
// connection is then cut short rather than finish a body that mixes two versions.
bool reply_carrier::still_the_version_sent()
{
    entry_facts now;
    return facts_of_open_file(found_.file.get(), now) && same_content(now, found_.facts);
}

std::chrono::seconds reply_carrier::body_write_timeout()
{
    return worker_.connections.write_timeout();
}

void reply_carrier::body_sent()
{
    const bool keep_alive = reply_.keep_alive;
    found_ = {};
    after_ = std::monostate{};
    reply_ = reply{};
    head_.clear();
    reply_done(keep_alive);
}
