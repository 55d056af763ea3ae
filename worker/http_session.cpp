#include "worker/http_session.h"

#include "common/worker_protocol.h"

#include "worker/event_stream.h"
#include "worker/find_requested.h"
#include "worker/private_access.h"
#include "worker/read_version.h"
#include "worker/review.h"
#include "worker/version_views.h"
#include "worker/url_path.h"
#include "worker/reply.h"
#include "worker/send_file.h"
#include "worker/worker_state.h"

#include <utility> // Boost 1.74 Asio uses std::exchange without including it

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <ctime>
#include <cstdio>
#include <memory>
#include <optional>
#include <variant>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using connection_stream = beast::basic_stream<tcp, connection_executor>;

namespace {

// The window hears once of each name, one a computer can have, that someone opened the server by
// and this computer does not know: the designer may allow it in one step.
void tell_refused_name(worker_state &worker, std::string_view host)
{
    const std::optional<std::string> name = name_to_offer(host);
    if (!name || worker.refused_told.size() >= 64 || !worker.refused_told.insert(*name).second)
        return;
    worker.answers.write(std::string(HOST_REFUSED_ANSWER) + *name + "\n");
}

// A file that is still being written after this many looks is answered 503 ("try again").
constexpr int MOST_SETTLE_WAITS = 7;
// Large text files compressed as they are sent, at once; past this they go as they are.
constexpr std::size_t MOST_GZIP_STREAMS = 2;
// Files up to this size go out in the same write as the header; larger ones are sent from disk.
constexpr std::uint64_t INLINE_FILE_LIMIT = 64 * 1024;
// A file sent as copies goes a piece of this size at a time, each piece read, checked and written.
constexpr std::size_t COPY_PIECE = 64 * 1024;
// A lent file goes in parts of this size, back to the event loop between them.
constexpr std::size_t LEND_PART = 1 << 20;
// A compressed stream goes out once this much has come out of the compressor.
constexpr std::size_t GZIP_CHUNK = 64 * 1024;
// Whether the client has received a lent file is looked at this soon, then half as often each
// time: a client on a slow link is not asked hundreds of times a second.
constexpr auto FIRST_RECEIPT_LOOK = std::chrono::milliseconds(2);
constexpr auto LONGEST_RECEIPT_LOOK = std::chrono::milliseconds(100);

// The rest of a file after the header, sent from disk.
struct file_part {
    std::uint64_t offset = 0;
    std::uint64_t remaining = 0;
    file_sending how = file_sending::copy;
    std::string piece;
    std::vector<char> scratch;
    // While the last byte of a lent file waits: when to look next, and how much the client had
    // still to receive at the last look.
    std::chrono::milliseconds next_look = FIRST_RECEIPT_LOOK;
    std::size_t unreceived = 0;
};

// A large text file compressed as it is read, a slice per turn of the event loop. It counts
// among the worker's streams while it lives.
struct gzip_stream_part {
    explicit gzip_stream_part(std::size_t &running) : running_(&running) { ++*running_; }
    gzip_stream_part(const gzip_stream_part &) = delete;
    gzip_stream_part &operator=(const gzip_stream_part &) = delete;
    ~gzip_stream_part()
    {
        if (running_)
            --*running_;
    }

    std::uint64_t offset = 0;
    std::uint64_t remaining = 0;
    std::shared_ptr<gzip_stream> compressor;
    std::vector<char> slice;
    std::string compressed;
    std::string framed;

private:
    std::size_t *running_;
};

// What goes after the header once it is out: nothing more, a file from disk, or a compressed one.
using after_head = std::variant<std::monostate, file_part, gzip_stream_part>;

// The status of the answer to a request that could not be read, by the parser's error itself;
// nothing when no answer is owed (the client stopped halfway, or went).
std::optional<unsigned> status_for_unreadable(const beast::error_code &ec)
{
    if (ec == http::error::header_limit)
        return 431;
    if (ec == http::error::body_limit)
        return 413;
    for (const http::error malformed :
         {http::error::bad_line_ending, http::error::bad_method, http::error::bad_target, http::error::bad_version,
          http::error::bad_field, http::error::bad_value, http::error::bad_content_length,
          http::error::bad_transfer_encoding, http::error::bad_chunk, http::error::bad_chunk_extension,
          http::error::bad_obs_fold}) {
        if (ec == malformed)
            return 400;
    }
    return std::nullopt;
}

class http_session : public connection, public std::enable_shared_from_this<http_session> {
public:
    http_session(worker_state &worker, connection_socket socket, std::string peer)
        : worker_(worker), stream_(std::move(socket)), client_(std::move(peer)), watchdog_(stream_.get_executor())
    {
        worker_.connections.add(this);
    }

    ~http_session() override
    {
        worker_.connections.remove(this);
        worker_.connection_closed();
    }

    void evict() override
    {
        beast::error_code ec;
        stream_.socket().close(ec);
        watchdog_.cancel();
    }

    // A request waiting for its file to settle is asked again now, and refused; anything else ends.
    void access_withdrawn() override
    {
        if (!waiting_to_settle_) {
            evict();
            return;
        }
        waiting_to_settle_ = false;
        watchdog_.cancel();
        asio::post(stream_.get_executor(), [self = shared_from_this()] {
            if (self->stream_.socket().is_open())
                self->answer();
        });
    }

    // Request bytes that have arrived, not yet a whole header, make an idle connection a reading one.
    void note_phase() override
    {
        if (slot.phase == connection_phase::idle && buffer_.size() > 0)
            slot.phase = connection_phase::reading;
    }

    void read_request()
    {
        slot.phase = connection_phase::idle;
        slot.since = std::chrono::steady_clock::now();
        parser_.emplace();
        parser_->header_limit(16 * 1024);
        // Review's remarks are the only bodies anything reads, and none is larger.
        parser_->body_limit(16 * 1024);
        stream_.expires_after(worker_.connections.idle_timeout());
        http::async_read(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            self->on_read(ec);
        });
    }

private:
    void on_read(beast::error_code ec)
    {
        if (ec == http::error::end_of_stream) {
            stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
            return;
        }
        if (ec) {
            on_unreadable(ec);
            return;
        }
        const auto &req = parser_->get();
        request_line_.assign(req.method_string()).append(1, ' ');
        worker_.access.append_masked_target(request_line_, req.target());
        request_line_.append(req.version() == 10 ? " HTTP/1.0" : " HTTP/1.1");
        request_facts facts;
        facts.head = req.method() == http::verb::head;
        facts.http10 = req.version() < 11;
        facts.keep_alive = req.keep_alive();
        facts.range = req[http::field::range];
        facts.if_range = req[http::field::if_range];
        facts.if_none_match = req[http::field::if_none_match];
        facts.if_modified_since = req[http::field::if_modified_since];
        const std::string_view accept_encoding = req[http::field::accept_encoding];
        facts.takes_gzip = !accept_encoding.empty() && accepts_gzip(accept_encoding);
        // A foreign name that leads here is a page of another site speaking as one of ours: it
        // gets nothing, whatever it asks (two Host fields are the request's own fault, said below).
        if (req.count(http::field::host) == 1 && !host_allowed(req[http::field::host], worker_.host_names)) {
            access_ = {};
            person_id = 0;
            facts_ = facts;
            facts_.keep_alive = false;
            tell_refused_name(worker_, req[http::field::host]);
            carry_out(decide_reply(facts_, refused_name{std::string(req[http::field::host])}, worker_.additions()));
            return;
        }
        // Asked once a request, before anything is looked for: a stranger learns nothing of the
        // folder, and a file being written does not count a failure twice.
        if (worker_.access.on())
            access_ = worker_.access.decide({req.target(), req[http::field::cookie], client_, std::chrono::steady_clock::now()});
        else
            access_ = {};
        person_id = access_.person_id;
        facts.set_cookie = access_.set_cookie;
        facts_ = facts;
        settle_waits_ = 0;
        answer();
    }

    // A request that could not be read: a short page saying so, or nothing for a client that
    // stopped halfway. A private server tells a stranger not even that: it gets the closed door.
    void on_unreadable(const beast::error_code &ec)
    {
        const std::optional<unsigned> status = status_for_unreadable(ec);
        if (!status)
            return; // timed out, reset or cut short: dropping the session closes the socket
        request_line_ = "-";
        facts_ = {};
        facts_.keep_alive = false;
        if (worker_.access.on()) {
            access_ = worker_.access.decide({{}, {}, client_, std::chrono::steady_clock::now()});
            refuse();
            return;
        }
        access_ = {};
        carry_out(decide_reply(facts_, status_page{*status}, worker_.additions()));
    }

    // Whether the request may still be served: asked again after every wait, since the server may
    // have been made private, or the person withdrawn, meanwhile.
    bool let_in() const
    {
        return access_.is != access_verdict::answer::refused && access_.is != access_verdict::answer::slowed
            && worker_.access.still_admits(access_.person_id);
    }

    void refuse()
    {
        found_ = {};
        carry_out(decide_reply(facts_, closed_door{access_.is == access_verdict::answer::slowed ? 429u : 403u},
                               worker_.additions()));
    }

    // Finds what the request names and carries out the reply decided for it; a file being
    // written is looked for again once it has been left alone for a moment, a few times at most.
    void answer()
    {
        if (!let_in()) {
            refuse();
            return;
        }
        const auto &req = parser_->get();
        request_target target;
        target.get_or_head = req.method() == http::verb::get || req.method() == http::verb::head;
        target.post = req.method() == http::verb::post;
        target.hosts = req.count(http::field::host);
        target.http11 = req.version() >= 11;
        target.target = req.target();
        target.takes_gzip = facts_.takes_gzip;
        found lookup = find_requested(worker_, target);
        if (lookup.wait.count() > 0 && settle_waits_ < MOST_SETTLE_WAITS) {
            ++settle_waits_;
            slot.phase = connection_phase::writing; // busy for this client, not idle
            slot.progress = std::chrono::steady_clock::now();
            watchdog_.expires_after(lookup.wait);
            waiting_to_settle_ = true;
            watchdog_.async_wait([self = shared_from_this()](beast::error_code ec) {
                if (ec || !self->waiting_to_settle_)
                    return;
                self->waiting_to_settle_ = false;
                if (self->stream_.socket().is_open())
                    self->answer();
            });
            return;
        }
        // Review's paths and the event stream are handed over here, as an upgrade is: the one once
        // the database has answered, the other once its head is out.
        if (lookup.handed) {
            hand_over(std::move(*lookup.handed));
            return;
        }
        if (std::holds_alternative<event_stream_request>(lookup.what)) {
            open_event_stream(decide_reply(facts_, lookup.what, worker_.additions()));
            return;
        }
        found_ = std::move(lookup);
        reply_to_found(worker_.additions());
    }

    // The reply to what was found, decided now: `additions` are those its page carries.
    void reply_to_found(unsigned additions)
    {
        const served_file *file = std::get_if<served_file>(&found_.what);
        request_facts facts = facts_;
        facts.now = std::time(nullptr);
        facts.room_to_compress = worker_.gzip.room_for(file ? file->size : 0);
        facts.room_to_stream = worker_.gzip_streams < MOST_GZIP_STREAMS;
        carry_out(decide_reply(facts, found_.what, additions));
    }

    void carry_out(reply decided)
    {
        reply_ = std::move(decided);
        reply_keep_alive_ = reply_.keep_alive;
        switch (reply_.body) {
        case body_source::none:
        case body_source::memory:
            send_head();
            return;
        case body_source::file_range:
            if (reply_.send_body && reply_.length <= INLINE_FILE_LIMIT) {
                auto content = std::make_shared<std::string>(std::size_t(reply_.length), '\0');
                if (!read_exactly(found_.file, reply_.first, *content) || !still_the_version_sent())
                    return;
                reply_.memory = std::move(content);
                reply_.first = 0;
            } else if (reply_.send_body) {
                after_ = file_part{reply_.first, reply_.length, sending_for(reply_.length)};
            }
            send_head();
            return;
        case body_source::file_gzip:
            send_gzip();
            return;
        case body_source::gzip_stream:
            if (reply_.send_body) {
                gzip_stream_part &part = after_.emplace<gzip_stream_part>(worker_.gzip_streams);
                part.remaining = reply_.length;
                part.compressor = open_gzip_stream(STREAM_LEVEL);
            }
            send_head();
            return;
        }
    }

    // The page's event stream: its head, then the connection is the stream's (HEAD gets the head).
    void open_event_stream(reply head)
    {
        reply_ = std::move(head);
        reply_keep_alive_ = false;
        if (!reply_.send_body) {
            send_head();
            return;
        }
        worker_.log.write(client_, access_.person, request_line_, reply_.status, reply_.logged_bytes);
        event_stream::open(worker_, stream_.release_socket(), reply_head(reply_, worker_.date()), access_.person_id);
    }

    // A path of review or of the kept versions: the program folder's database is asked (on a
    // thread of its own), and its answer sent (a version's file as any file is, nothing added).
    void hand_over(handed_request asked)
    {
        const auto &req = parser_->get();
        handed_call call;
        call.post = req.method() == http::verb::post;
        call.path = std::move(asked.path);
        call.query = std::move(asked.query);
        call.body = req.body();
        call.content_type = req[http::field::content_type];
        call.origin = req[http::field::origin];
        call.host = req[http::field::host];
        call.client = client_;
        call.person = access_.person;
        call.person_id = access_.person_id;
        slot.phase = connection_phase::writing; // busy for this client, not idle
        slot.progress = std::chrono::steady_clock::now();
        // The answer took a while: the client may have gone, or may no longer be let in.
        const auto still_here = [](const std::shared_ptr<http_session> &self) {
            if (!self->stream_.socket().is_open())
                return false;
            if (!self->let_in()) {
                self->refuse();
                return false;
            }
            return true;
        };
        if (asked.who == handed_request::to::review) {
            answer_review(worker_, std::move(call), [self = shared_from_this(), still_here](json_answer answer) {
                if (still_here(self))
                    self->carry_out(decide_reply(self->facts_, answer, self->worker_.additions()));
            });
        } else {
            answer_versions_view(worker_, std::move(call), [self = shared_from_this(), still_here](found answer) {
                if (!still_here(self))
                    return;
                self->found_ = std::move(answer);
                self->reply_to_found(0);
            });
        }
    }

    // The gzip form of the file: kept from an earlier request, or made now (a slice per turn of
    // the event loop) and sent once ready. Everyone asking for the same version meanwhile waits
    // for the same compression, and it stops when they all have gone.
    void send_gzip()
    {
        if (found_.gzip_form) {
            gzip_made(std::move(found_.gzip_form));
            return;
        }
        slot.phase = connection_phase::writing; // busy for this client, not idle
        slot.progress = std::chrono::steady_clock::now();
        gzip_waiter waiter;
        waiter.ready = [self = shared_from_this()](std::shared_ptr<const gzip_body> body) { self->gzip_made(std::move(body)); };
        waiter.still_waiting = [weak = weak_from_this()] {
            const auto self = weak.lock();
            return self && !peer_has_left(self->stream_.socket());
        };
        const std::string_view plain_etag = std::get<served_file>(found_.what).etag;
        if (worker_.gzip.join(found_.key, plain_etag, waiter))
            return;
        // Nothing is read or compressed for a client that has already gone.
        if (peer_has_left(stream_.socket()))
            return;
        std::shared_ptr<const std::string> plain = reply_.memory;
        if (!plain) {
            // One version, the one the reply names, or none: never a body that mixes two.
            version_read read = read_one_version(found_.file, found_.facts);
            found_.file = open_file();
            if (read.outcome != read_outcome::whole) {
                carry_out(decide_reply(facts_, status_page{503, "Retry-After", "1"}, worker_.additions()));
                return;
            }
            plain = std::make_shared<const std::string>(std::move(read.content));
        }
        step_gzip(worker_, worker_.gzip.start(found_.key, plain_etag, *plain, plain, std::move(waiter)));
    }

    // False when the file open in found_ is no longer the version the reply began to send: the
    // connection is then cut short rather than finish a body that mixes two versions.
    bool still_the_version_sent() const
    {
        entry_facts now;
        return facts_of_open_file(found_.file.get(), now) && same_content(now, found_.facts);
    }

    // Compresses a job a slice per turn of the event loop, so that clients are served in between.
    static void step_gzip(worker_state &worker, std::shared_ptr<gzip_job> job)
    {
        asio::post(worker.io, [job, &worker] {
            if (!worker.gzip.step(*job))
                step_gzip(worker, job);
        });
    }

    void gzip_made(std::shared_ptr<const gzip_body> body)
    {
        // The compression took a while: the request may no longer be let in.
        if (!let_in()) {
            refuse();
            return;
        }
        complete_gzip_reply(reply_, std::shared_ptr<const std::string>(body, &body->content));
        send_head();
    }

    // The header, and in the same write the body when it is in memory (none for HEAD).
    void send_head()
    {
        write_reply_head(reply_, worker_.date(), head_);
        worker_.log.write(client_, access_.person, request_line_, reply_.status, reply_.logged_bytes);
        std::string_view body;
        if (reply_.send_body && reply_.memory && reply_.body != body_source::gzip_stream)
            body = std::string_view(*reply_.memory).substr(std::size_t(reply_.first), std::size_t(reply_.length));
        slot.phase = connection_phase::writing;
        slot.progress = std::chrono::steady_clock::now();
        stream_.expires_after(worker_.connections.write_timeout());
        const std::array<asio::const_buffer, 2> pieces{asio::buffer(head_), asio::buffer(body.data(), body.size())};
        asio::async_write(stream_, pieces, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (ec)
                return;
            if (std::holds_alternative<file_part>(self->after_))
                self->write_body();
            else if (std::holds_alternative<gzip_stream_part>(self->after_))
                self->stream_gzip();
            else
                self->finish();
        });
    }

    // The rest of a file from disk, as copies or lent, a part at a time, each part bounded by the
    // write timeout. A file that changed since the header went out is cut short.
    void write_body()
    {
        if (std::get<file_part>(after_).how == file_sending::copy)
            copy_body();
        else
            lend_body();
    }

    // A piece is read, then the file is looked at: a piece read across a change is never sent.
    void copy_body()
    {
        file_part &part = std::get<file_part>(after_);
        part.piece.resize(std::size_t(std::min<std::uint64_t>(part.remaining, COPY_PIECE)));
        if (!read_exactly(found_.file, part.offset, part.piece) || !still_the_version_sent())
            return;
        stream_.expires_after(worker_.connections.write_timeout());
        asio::async_write(stream_, asio::buffer(part.piece), [self = shared_from_this()](beast::error_code ec, std::size_t sent) {
            if (ec)
                return;
            file_part &sending = std::get<file_part>(self->after_);
            self->slot.progress = std::chrono::steady_clock::now();
            sending.offset += sent;
            sending.remaining -= std::min<std::uint64_t>(sent, sending.remaining);
            if (sending.remaining > 0)
                self->copy_body();
            else
                self->finish();
        });
    }

    // All but the last byte lent to the socket; the last byte goes as a copy once the client has
    // received everything before it, after a last look at the file.
    void lend_body()
    {
        file_part &part = std::get<file_part>(after_);
        if (part.remaining == 1) {
            await_receipt();
            return;
        }
        if (!still_the_version_sent())
            return;
        const std::uint64_t count = std::min<std::uint64_t>(part.remaining - 1, LEND_PART);
        watchdog_.expires_after(worker_.connections.write_timeout());
        watchdog_.async_wait([weak = weak_from_this()](beast::error_code ec) {
            if (auto self = weak.lock(); self && !ec) {
                beast::error_code ignored;
                self->stream_.socket().close(ignored);
            }
        });
        send_file_part(stream_.socket(), found_.file.get(), part.offset, std::size_t(count), part.scratch,
                       [self = shared_from_this()](const boost::system::error_code &ec, std::size_t sent) {
                           self->watchdog_.cancel();
                           if (ec)
                               return; // the file shrank, or the client is gone
                           file_part &sending = std::get<file_part>(self->after_);
                           self->slot.progress = std::chrono::steady_clock::now();
                           sending.offset += sent;
                           sending.remaining -= std::min<std::uint64_t>(sent, sending.remaining);
                           self->lend_body();
                       });
    }

    // Until the client has received every lent byte, the socket still reads them from the file's
    // pages. A client that has gone (hung up or reset) ends the session at the next look; one that
    // stops taking bytes, once the write timeout has passed without progress.
    void await_receipt()
    {
        file_part &part = std::get<file_part>(after_);
        if (peer_has_left(stream_.socket()))
            return;
        const std::size_t unreceived = bytes_not_yet_received(stream_.socket());
        const auto now = std::chrono::steady_clock::now();
        if (unreceived == 0) {
            part.how = file_sending::copy;
            copy_body();
            return;
        }
        if (unreceived < part.unreceived)
            slot.progress = now;
        else if (now - slot.progress > worker_.connections.write_timeout())
            return;
        part.unreceived = unreceived;
        watchdog_.expires_after(part.next_look);
        part.next_look = std::min(part.next_look * 2, std::chrono::duration_cast<std::chrono::milliseconds>(LONGEST_RECEIPT_LOOK));
        watchdog_.async_wait([self = shared_from_this()](beast::error_code ec) {
            if (!ec)
                self->await_receipt();
        });
    }

    // Reads and compresses a slice of the file per turn of the event loop; sends a chunk once
    // there is enough of it, and reads on once the client has taken it.
    void stream_gzip()
    {
        gzip_stream_part &part = std::get<gzip_stream_part>(after_);
        const std::size_t count = std::size_t(std::min<std::uint64_t>(part.remaining, COMPRESS_SLICE));
        part.slice.resize(COMPRESS_SLICE);
        const long long got = count > 0 ? read_at(found_.file.get(), part.offset, part.slice.data(), count) : 0;
        if (got < 0 || (count > 0 && got == 0))
            return; // the file shrank: the client sees the stream end unfinished
        part.offset += std::uint64_t(got);
        part.remaining -= std::uint64_t(got);
        const bool last = part.remaining == 0;
        feed_gzip_stream(*part.compressor, std::string_view(part.slice.data(), std::size_t(got)), last, part.compressed);
        if (!last && part.compressed.size() < GZIP_CHUNK) {
            asio::post(stream_.get_executor(), [self = shared_from_this()] { self->stream_gzip(); });
            return;
        }
        part.framed.clear();
        if (!part.compressed.empty()) {
            char size_line[24];
            std::snprintf(size_line, sizeof size_line, "%zx\r\n", part.compressed.size());
            part.framed += size_line;
            part.framed += part.compressed;
            part.framed += "\r\n";
            part.compressed.clear();
        }
        if (last) {
            // A stream whose file changed meanwhile ends unfinished: the client keeps no mix.
            if (!still_the_version_sent())
                return;
            part.framed += "0\r\n\r\n";
        }
        stream_.expires_after(worker_.connections.write_timeout());
        asio::async_write(stream_, asio::buffer(part.framed), [self = shared_from_this(), last](beast::error_code ec, std::size_t) {
            if (ec)
                return;
            self->slot.progress = std::chrono::steady_clock::now();
            if (last)
                self->finish();
            else
                self->stream_gzip();
        });
    }

    void finish()
    {
        found_ = {};
        after_ = std::monostate{};
        reply_ = reply{};
        head_.clear();
        if (!reply_keep_alive_) {
            beast::error_code ec;
            stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
            return;
        }
        read_request();
    }

    worker_state &worker_;
    connection_stream stream_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    std::string client_;
    std::string request_line_;
    // Whether a private server lets this request in, and as whom.
    access_verdict access_;
    // What the request named: the file open while the reply reads from it, its facts as found,
    // and its kept forms.
    found found_;
    // The request as the reply is decided from it, and how often it waited for its file to settle.
    request_facts facts_;
    int settle_waits_ = 0;
    bool waiting_to_settle_ = false;
    reply reply_;
    bool reply_keep_alive_ = true;
    std::string head_;
    after_head after_;
    asio::steady_timer watchdog_;
};

} // namespace

void serve_connection(worker_state &worker, connection_socket socket, std::string peer)
{
    std::make_shared<http_session>(worker, std::move(socket), std::move(peer))->read_request();
}
