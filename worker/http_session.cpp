#include "worker/http_session.h"

#include "worker/event_stream.h"
#include "worker/folder_changes.h"
#include "worker/http_util.h"
#include "worker/live_reload.h"
#include "worker/reply.h"
#include "worker/send_file.h"
#include "worker/worker_state.h"

#include "common/program_folder.h"

#include <utility> // Boost 1.74 Asio uses std::exchange without including it

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>
#include <variant>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using connection_stream = beast::basic_stream<tcp, connection_executor>;

namespace {

// Files up to this size go out in the same write as the header; larger ones are sent from disk.
constexpr std::uint64_t INLINE_FILE_LIMIT = 64 * 1024;
constexpr std::size_t STREAM_CHUNK = 1 << 20;
// A compressed stream goes out once this much has come out of the compressor.
constexpr std::size_t GZIP_CHUNK = 64 * 1024;
// Larger pages are served as they are: the live-reload script is put in a copy made in memory.
constexpr std::uint64_t LIVE_RELOAD_LARGEST = 8 * 1024 * 1024;

// The rest of a file after the header, sent from disk.
struct file_part {
    std::uint64_t offset = 0;
    std::uint64_t remaining = 0;
    std::vector<char> scratch;
};

// A large text file compressed as it is read, a slice per turn of the event loop.
struct gzip_stream_part {
    std::uint64_t offset = 0;
    std::uint64_t remaining = 0;
    std::shared_ptr<gzip_stream> compressor;
    std::vector<char> slice;
    std::string compressed;
    std::string framed;
};

// What goes after the header once it is out: nothing more, a file from disk, or a compressed one.
using after_head = std::variant<std::monostate, file_part, gzip_stream_part>;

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
        parser_->body_limit(64 * 1024);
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
        if (ec && ec.category() == http::make_error_code(http::error::bad_target).category()) {
            request_line_ = "-";
            request_facts facts;
            facts.keep_alive = false;
            carry_out(decide_reply(facts, status_page{400}, worker_.live.on));
            return;
        }
        if (ec)
            return; // timed out or reset: dropping the session closes the socket
        const auto &req = parser_->get();
        request_line_ = std::string(req.method_string()) + ' ' + std::string(req.target())
            + (req.version() == 10 ? " HTTP/1.0" : " HTTP/1.1");
        request_facts facts;
        facts.head = req.method() == http::verb::head;
        facts.http10 = req.version() < 11;
        facts.keep_alive = req.keep_alive();
        facts.range = req[http::field::range];
        facts.if_range = req[http::field::if_range];
        facts.if_none_match = req[http::field::if_none_match];
        facts.if_modified_since = req[http::field::if_modified_since];
        facts.accept_encoding = req[http::field::accept_encoding];
        carry_out(decide_reply(facts, find_requested(), worker_.live.on));
    }

    // What the request names: a status of its own, a listing, live reload's paths, or a file
    // (opened into file_ when it is not in memory).
    requested find_requested()
    {
        const auto &req = parser_->get();
        if (req.method() != http::verb::get && req.method() != http::verb::head)
            return status_page{405, "Allow", "GET, HEAD"};
        // One Host field, as the HTTP rules require of every HTTP/1.1 request and allow no more of.
        const std::size_t hosts = req.count(http::field::host);
        const std::optional<std::string_view> target = origin_form(req.target());
        if (hosts > 1 || (hosts == 0 && req.version() >= 11) || !target)
            return status_page{400};
        const std::size_t query_at = target->find_first_of("?#");
        const std::string_view path_part = target->substr(0, query_at);
        const std::string_view query = query_at == std::string_view::npos ? std::string_view{} : target->substr(query_at);
        const std::optional<std::string> decoded = percent_decode(path_part);
        if (!decoded || decoded->empty() || decoded->front() != '/')
            return status_page{400};
        check_root_now_and_then(worker_);
        if (worker_.live.on && *decoded == LIVE_RELOAD_EVENTS)
            return event_stream_request{};
        if (worker_.live.on && *decoded == LIVE_RELOAD_SHARED_SCRIPT)
            return shared_script{};

        if (std::optional<requested> kept = kept_file(*decoded))
            return std::move(*kept);
        entry_facts facts;
        if (!worker_.root.open(*decoded, facts, file_))
            return status_page{404};
        if (facts.is_regular)
            return opened_file(*decoded, facts);
        file_ = open_file();
        if (!facts.is_folder)
            return status_page{404};
        // Relative links in the folder's pages only work below a path that ends in "/".
        if (!path_part.ends_with('/'))
            return status_page{301, "Location", folder_location(*decoded, query)};
        for (const char *index : {"index.html", "index.htm"}) {
            const std::string page = *decoded + index;
            if (std::optional<requested> kept = kept_file(page))
                return std::move(*kept);
            if (worker_.root.open(page, facts, file_) && facts.is_regular)
                return opened_file(page, facts);
            file_ = open_file();
        }
        return listing(worker_.root.path() / path_from_utf8(relative_request_path(*decoded).value_or("")), *decoded);
    }

    requested listing(const fs::path &folder, const std::string &url_path)
    {
        listing_entries entries;
        std::error_code ec;
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
            std::error_code type_ec;
            entries.emplace_back(path_to_utf8(it->path().filename()), it->is_directory(type_ec));
        }
        if (ec)
            return status_page{403};
        std::string page = listing_page(url_path, std::move(entries));
        if (worker_.live.on)
            page = *with_live_reload(page);
        return folder_listing{std::move(page)};
    }

    // A small file kept a moment ago, unless it may have changed since.
    std::optional<requested> kept_file(const std::string &url_path)
    {
        std::shared_ptr<const cached_file> kept = worker_.kept.fresh(url_path);
        if (!kept)
            return std::nullopt;
        return with_live_reload_if_on(url_path, in_memory(std::move(kept)));
    }

    static served_file in_memory(std::shared_ptr<const cached_file> file)
    {
        served_file served;
        served.size = file->content.size();
        served.modified = file->modified;
        served.etag = file->etag;
        served.last_modified = file->last_modified;
        served.content = std::shared_ptr<const std::string>(file, &file->content);
        return served;
    }

    // The regular file just opened in file_: a small one is read whole and kept, so that the
    // next requests for it cost no file system call; a larger one stays on disk.
    requested opened_file(const std::string &url_path, const entry_facts &facts)
    {
        if (facts.size > FILE_CACHE_LARGEST) {
            served_file served;
            served.size = facts.size;
            served.modified = facts.modified;
            served.etag = entity_tag(facts.change_stamp, facts.size);
            served.last_modified = http_date(facts.modified);
            return with_live_reload_if_on(url_path, std::move(served));
        }
        // Kept only when nothing changed it while it was read, so a kept file is one whole version;
        // a file being written is read again, a few times at most.
        entry_facts before = facts;
        std::string content;
        bool whole = false;
        for (int attempt = 0; attempt < 3 && !whole; ++attempt) {
            content.assign(before.size, '\0');
            entry_facts after;
            if (!read_whole(content) || !facts_of_open_file(file_.get(), after))
                return dropped();
            whole = after.size == before.size && after.change_stamp == before.change_stamp;
            before = after;
        }
        file_ = open_file();
        std::shared_ptr<const cached_file> read = whole
            ? worker_.kept.keep(url_path, std::move(content), before.modified, before.change_stamp)
            : file_entry(std::move(content), before.modified, before.change_stamp);
        return with_live_reload_if_on(url_path, in_memory(std::move(read)));
    }

    // With live reload on, a page is served from a copy with the script in it: that copy is the
    // body, with its own length and validator.
    requested with_live_reload_if_on(std::string_view url_path, served_file file)
    {
        file.content_type = content_type_for(url_path);
        if (!worker_.live.on || !takes_live_reload(file.content_type) || file.size > LIVE_RELOAD_LARGEST)
            return remembered(url_path, std::move(file));
        if (!file.content) {
            auto content = std::make_shared<std::string>(std::size_t(file.size), '\0');
            if (!read_whole(*content))
                return dropped();
            file_ = open_file();
            file.content = std::move(content);
        }
        if (std::optional<std::string> page = with_live_reload(*file.content)) {
            file.size = page->size();
            file.content = std::make_shared<const std::string>(std::move(*page));
            file.etag = live_reload_etag(file.etag);
            file.live = true;
        }
        return remembered(url_path, std::move(file));
    }

    served_file remembered(std::string_view url_path, served_file file)
    {
        file_key_ = std::string(url_path);
        file_etag_ = file.etag;
        file_size_ = file.size;
        return file;
    }

    // The file open in file_, from its start, into `into` (sized already); false when it could
    // not be read whole.
    bool read_whole(std::string &into)
    {
        std::size_t done = 0;
        while (done < into.size()) {
            const long long got = read_at(file_.get(), done, into.data() + done, into.size() - done);
            if (got <= 0)
                return false; // the file shrank under us
            done += std::size_t(got);
        }
        return true;
    }

    // The file could not be read as it said it was: the connection is dropped without a reply.
    requested dropped()
    {
        drop_ = true;
        return status_page{500};
    }

    void carry_out(reply decided)
    {
        if (drop_)
            return;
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
                std::size_t done = 0;
                while (done < content->size()) {
                    const long long got = read_at(file_.get(), reply_.first + done, content->data() + done, content->size() - done);
                    if (got <= 0)
                        return;
                    done += std::size_t(got);
                }
                reply_.memory = std::move(content);
                reply_.first = 0;
            } else if (reply_.send_body) {
                after_ = file_part{reply_.first, reply_.length, {}};
            }
            send_head();
            return;
        case body_source::file_gzip:
            send_gzip();
            return;
        case body_source::gzip_stream:
            if (reply_.send_body) {
                gzip_stream_part part;
                part.remaining = reply_.length;
                part.compressor = open_gzip_stream(STREAM_LEVEL);
                after_ = std::move(part);
            }
            send_head();
            return;
        case body_source::event_stream:
            if (!reply_.send_body) {
                send_head();
                return;
            }
            worker_.log.write(client_, request_line_, reply_.status, reply_.logged_bytes);
            event_stream::open(worker_, stream_.release_socket(), reply_head(reply_, worker_.date()));
            return;
        }
    }

    // The gzip form of the file: kept from an earlier request, or made now (a slice per turn of
    // the event loop) and sent once ready. Everyone asking for the same version meanwhile waits
    // for the same compression.
    void send_gzip()
    {
        if (std::shared_ptr<const gzip_body> ready = worker_.gzip.kept(file_key_, file_etag_)) {
            gzip_made(std::move(ready));
            return;
        }
        slot.phase = connection_phase::writing; // busy for this client, not idle
        slot.progress = std::chrono::steady_clock::now();
        const gzip_ready made = [self = shared_from_this()](std::shared_ptr<const gzip_body> body) {
            self->gzip_made(std::move(body));
        };
        if (worker_.gzip.join(file_key_, file_etag_, made))
            return;
        std::shared_ptr<const std::string> plain = reply_.memory;
        if (!plain) {
            auto content = std::make_shared<std::string>(std::size_t(file_size_), '\0');
            if (!read_whole(*content))
                return;
            file_ = open_file();
            plain = std::move(content);
        }
        step_gzip(worker_, worker_.gzip.start(file_key_, file_etag_, *plain, plain, made));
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
        complete_gzip_reply(reply_, std::shared_ptr<const std::string>(body, &body->content));
        send_head();
    }

    // The header, and in the same write the body when it is in memory (none for HEAD).
    void send_head()
    {
        head_ = reply_head(reply_, worker_.date());
        worker_.log.write(client_, request_line_, reply_.status, reply_.logged_bytes);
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

    // The rest of a file from disk, a part at a time, each part bounded by the write timeout.
    void write_body()
    {
        file_part &part = std::get<file_part>(after_);
        watchdog_.expires_after(worker_.connections.write_timeout());
        watchdog_.async_wait([weak = weak_from_this()](beast::error_code ec) {
            if (auto self = weak.lock(); self && !ec) {
                beast::error_code ignored;
                self->stream_.socket().close(ignored);
            }
        });
        send_file_part(stream_.socket(), file_.get(), part.offset, std::size_t(std::min<std::uint64_t>(part.remaining, STREAM_CHUNK)),
                       part.scratch, [self = shared_from_this()](const boost::system::error_code &ec, std::size_t sent) {
                           self->watchdog_.cancel();
                           if (ec)
                               return; // the file shrank, or the client is gone
                           file_part &sending = std::get<file_part>(self->after_);
                           self->slot.progress = std::chrono::steady_clock::now();
                           sending.offset += sent;
                           sending.remaining -= std::min<std::uint64_t>(sent, sending.remaining);
                           if (sending.remaining > 0)
                               self->write_body();
                           else
                               self->finish();
                       });
    }

    // Reads and compresses a slice of the file per turn of the event loop; sends a chunk once
    // there is enough of it, and reads on once the client has taken it.
    void stream_gzip()
    {
        gzip_stream_part &part = std::get<gzip_stream_part>(after_);
        const std::size_t count = std::size_t(std::min<std::uint64_t>(part.remaining, COMPRESS_SLICE));
        part.slice.resize(COMPRESS_SLICE);
        const long long got = count > 0 ? read_at(file_.get(), part.offset, part.slice.data(), count) : 0;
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
        if (last)
            part.framed += "0\r\n\r\n";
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
        file_ = open_file();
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
    // The file the request named, open while the reply reads from it, and what its kept forms
    // are found by.
    open_file file_;
    std::string file_key_;
    std::string file_etag_;
    std::uint64_t file_size_ = 0;
    // The file changed under the reader: no reply, the connection is dropped.
    bool drop_ = false;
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
