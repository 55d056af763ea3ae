#include "worker/http_session.h"

#include "worker/event_stream.h"
#include "worker/find_requested.h"
#include "worker/reply_carrier.h"
#include "worker/review.h"
#include "worker/version_views.h"
#include "worker/worker_state.h"

#include <utility> // Boost 1.74 Asio uses std::exchange without including it

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <array>
#include <ctime>
#include <memory>
#include <optional>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using connection_stream = beast::basic_stream<tcp, connection_executor>;

namespace {

// A file that is still being written after this many looks is answered 503 ("try again").
constexpr int MOST_SETTLE_WAITS = 7;

// What the session is doing; every change goes through set_state, which tells the connection
// table how useful the connection is.
enum class session_state {
    reading,          // waiting for a request, or reading one
    waiting_for_file, // the file named is being written: looked at again in a moment
    asking,           // review or the kept versions: the database is asked
    compressing,      // the file's gzip form is being made
    writing,          // the reply goes out
};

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

request_facts facts_of(const http::request<http::string_body> &req)
{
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
    return facts;
}

// A path of review or of the kept versions, with everything its answer depends on.
handed_call call_of(const http::request<http::string_body> &req, handed_request asked, const std::string &client,
                    const access_verdict &access)
{
    return {req.method() == http::verb::post,        std::move(asked.path),
            std::move(asked.query),                  req.body(),
            std::string(req[http::field::content_type]), std::string(req[http::field::origin]),
            std::string(req[http::field::host]),         client,
            access.person,                            access.person_id};
}

request_target target_of(const http::request<http::string_body> &req, bool takes_gzip)
{
    return {req.method() == http::verb::get || req.method() == http::verb::head, req.method() == http::verb::post, req.count(http::field::host),
            req.version() >= 11, req.target(), takes_gzip};
}

class http_session : public connection, public reply_carrier, public std::enable_shared_from_this<http_session> {
public:
    http_session(worker_state &worker, connection_socket socket, std::string peer)
        : reply_carrier(worker), stream_(std::move(socket)), client_(std::move(peer))
    {
        worker_.connections.add(this);
        boost::system::error_code ec;
        const auto remote = stream_.socket().remote_endpoint(ec).address();
        client_here_ = !ec && (remote.is_loopback() || remote == stream_.socket().local_endpoint(ec).address());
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
        if (state_ != session_state::waiting_for_file)
            return evict();
        set_state(session_state::asking);
        watchdog_.cancel();
        asio::post(stream_.get_executor(), [self = shared_from_this()] { self->answer(); });
    }
    // Request bytes that have arrived, not yet a whole header, make an idle connection a reading one.
    void note_phase() override
    {
        if (slot.phase == connection_phase::idle && buffer_.size() > 0)
            slot.phase = connection_phase::reading;
    }

    void read_request()
    {
        set_state(session_state::reading);
        parser_.emplace();
        parser_->header_limit(16 * 1024);
        // Review's remarks are the only bodies anything reads, and none is larger.
        parser_->body_limit(16 * 1024);
        stream_.expires_after(worker_.connections.idle_timeout());
        http::async_read(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_read(ec); });
    }

private:
    void set_state(session_state state)
    {
        state_ = state;
        const auto now = std::chrono::steady_clock::now();
        if (state == session_state::reading) {
            slot.phase = connection_phase::idle;
            slot.since = now;
        } else {
            slot.phase = connection_phase::writing; // busy for this client, not idle
            slot.progress = now;
        }
    }

    void on_read(beast::error_code ec)
    {
        if (ec == http::error::end_of_stream)
            return close_for_good();
        access_ = {};
        person_id = 0;
        if (ec)
            return on_unreadable(status_for_unreadable(ec));
        const auto &req = parser_->get();
        request_line_.assign(req.method_string()).append(1, ' ');
        worker_.access.append_masked_target(request_line_, req.target());
        request_line_.append(req.version() == 10 ? " HTTP/1.0" : " HTTP/1.1");
        facts_ = facts_of(req);
        // A foreign name that leads here is a page of another site speaking as one of ours: it
        // gets nothing, whatever it asks (two Host fields are the request's own fault, said later).
        if (req.count(http::field::host) == 1 && !host_allowed(req[http::field::host], worker_.host_names)) {
            facts_.keep_alive = false;
            worker_.tell_refused_name(req[http::field::host]);
            return carry_out(decide_reply(facts_, refused_name{std::string(req[http::field::host])}, worker_.additions()));
        }
        // Asked once a request, before anything is looked for: a stranger learns nothing of the
        // folder, and a file being written does not count a failure twice.
        if (worker_.access.on())
            access_ = worker_.access.decide({req.target(), req[http::field::cookie], client_, std::chrono::steady_clock::now()});
        person_id = access_.person_id;
        facts_.set_cookie = access_.set_cookie;
        settle_waits_ = 0;
        answer();
    }

    // A request that could not be read: a short page saying so, or nothing for a client that timed
    // out, reset or stopped halfway (dropping the session closes the socket). A private server
    // tells a stranger not even that: the closed door.
    void on_unreadable(std::optional<unsigned> status)
    {
        request_line_ = "-";
        facts_ = {};
        facts_.keep_alive = false;
        if (status && worker_.access.on())
            access_ = worker_.access.decide({{}, {}, client_, std::chrono::steady_clock::now()});
        if (status)
            carry_out(decide_reply(facts_, let_in() ? requested(status_page{*status}) : refusal(), worker_.additions()));
    }

    // Whether the request may still be served: asked again after every wait, since the server may
    // have been made private, or the person withdrawn, meanwhile.
    bool let_in() const
    {
        return access_.is != access_verdict::answer::refused && access_.is != access_verdict::answer::slowed
            && worker_.access.still_admits(access_.person_id);
    }
    requested refusal() const { return closed_door{access_.is == access_verdict::answer::slowed ? 429u : 403u}; }

    // Finds what the request names and carries out the reply decided for it; a file being
    // written is looked for again once it has been left alone for a moment, a few times at most.
    void answer()
    {
        found_ = {};
        if (!let_in())
            return carry_out(decide_reply(facts_, refusal(), worker_.additions()));
        found lookup = find_requested(worker_, target_of(parser_->get(), facts_.takes_gzip));
        if (lookup.wait.count() > 0 && settle_waits_++ < MOST_SETTLE_WAITS) {
            set_state(session_state::waiting_for_file);
            watchdog_.expires_after(lookup.wait);
            watchdog_.async_wait([self = shared_from_this()](beast::error_code ec) {
                if (!ec && self->state_ == session_state::waiting_for_file && self->stream_.socket().is_open())
                    self->answer();
            });
            return;
        }
        // Review's paths and the event stream are handed over here, as an upgrade is: the one once
        // the database has answered, the other once its head is out.
        if (lookup.handed)
            return hand_over(std::move(*lookup.handed));
        found_ = std::move(lookup);
        if (std::holds_alternative<event_stream_request>(found_.what))
            return open_event_stream(decide_reply(facts_, found_.what, worker_.additions()));
        reply_to_found(worker_.additions());
    }

    // The page's event stream: its head, then the connection is the stream's (HEAD gets the head).
    void open_event_stream(reply head)
    {
        if (!head.send_body)
            return carry_out(std::move(head));
        worker_.log.write(client_, access_.person, request_line_, head.status, head.logged_bytes);
        event_stream::open(worker_, stream_.release_socket(), reply_head(head, worker_.date()), access_.person_id);
    }

    // A path of review or of the kept versions: the program folder's database is asked (on a
    // thread of its own), and its answer sent (a version's file as any file is, nothing added).
    void hand_over(handed_request asked)
    {
        handed_call call = call_of(parser_->get(), std::move(asked), client_, access_);
        set_state(session_state::asking);
        // The answer took a while: the client may have gone, or may no longer be let in.
        auto self = shared_from_this();
        const auto then = [self](found answer, unsigned additions) {
            if (!self->stream_.socket().is_open())
                return;
            self->found_ = std::move(answer);
            if (!self->let_in())
                return self->carry_out(decide_reply(self->facts_, self->refusal(), self->worker_.additions()));
            self->reply_to_found(additions);
        };
        if (asked.who == handed_request::to::review)
            answer_review(worker_, std::move(call), [then](json_answer answer) { then(found{std::move(answer)}, 0); });
        else
            answer_versions_view(worker_, std::move(call), [then](found answer) { then(std::move(answer), 0); });
    }

    // What the reply needs of the session (worker/reply_carrier.h).
    std::shared_ptr<reply_carrier> carrier_self() override { return shared_from_this(); }
    std::optional<requested> refused_now() override { return let_in() ? std::nullopt : std::optional<requested>(refusal()); }
    void head_going(const reply &going) override
    {
        set_state(session_state::writing);
        worker_.log.write(client_, access_.person, request_line_, going.status, going.logged_bytes);
    }
    void compressing() override { set_state(session_state::compressing); }
    connection_socket &body_socket() override { return stream_.socket(); }
    void body_moved() override { slot.progress = std::chrono::steady_clock::now(); }
    // The reply went: the next request, or the end of the connection.
    void reply_done(bool keep_alive) override
    {
        if (!keep_alive)
            return close_for_good();
        read_request();
    }
    void close_for_good()
    {
        beast::error_code ec;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    }

    connection_stream stream_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    std::string client_;
    session_state state_ = session_state::reading;
    std::string request_line_;
    // Whether a private server lets this request in, and as whom.
    access_verdict access_;
    // How often the request waited for its file to settle.
    int settle_waits_ = 0;
};

} // namespace

void serve_connection(worker_state &worker, connection_socket socket, std::string peer)
{
    std::make_shared<http_session>(worker, std::move(socket), std::move(peer))->read_request();
}
