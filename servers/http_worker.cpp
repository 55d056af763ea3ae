// The worker's HTTP server. It is the only file that includes Beast: each file that does costs
// about 20 s and 700 MB to compile.
//
// One thread and one io_context serve every connection. Connections are multiplexed rather than
// taken one after another, because browsers keep spare connections open ahead of use, and one
// idle browser would otherwise stall everyone else.
#include "servers/http_worker.h"

#include "app/program_folder.h"
#include "servers/below_root.h"
#include "servers/compression.h"
#include "servers/connection_limits.h"
#include "servers/control_input.h"
#include "servers/error_text.h"
#include "servers/file_cache.h"
#include "servers/folder_watch.h"
#include "servers/http_util.h"
#include "servers/lan_address.h"
#include "servers/listen_options.h"
#include "servers/live_reload.h"

#include <utility> // Boost 1.74 Asio uses std::exchange without including it

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <algorithm>
#include <memory>
#include <optional>

#ifdef __linux__
#include <cerrno>
#include <sys/sendfile.h>
#endif
#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
// The io_context's own executor rather than the type-erased default: no allocation or virtual
// call for every operation a connection starts.
using executor = asio::io_context::executor_type;
using connection_socket = asio::basic_stream_socket<tcp, executor>;
using connection_stream = beast::basic_stream<tcp, executor>;

namespace {

// How long a kept-alive connection may stay idle, or a request take to arrive whole; and how
// long a reply may stand still (no bytes taken by the client) before its connection is closed.
// A phone on weak Wi-Fi keeps a download moving and is never cut off; a stalled one is. While
// most places are taken, the bounds shrink so that slow clients make room sooner.
constexpr auto IDLE_TIMEOUT = std::chrono::seconds(5);
constexpr auto IDLE_TIMEOUT_UNDER_PRESSURE = std::chrono::seconds(2);
constexpr auto WRITE_TIMEOUT = std::chrono::seconds(30);
constexpr auto WRITE_TIMEOUT_UNDER_PRESSURE = std::chrono::seconds(10);
// Files up to this size go out in the same write as the header; larger ones are streamed.
constexpr std::uint64_t INLINE_FILE_LIMIT = 64 * 1024;
constexpr std::size_t STREAM_CHUNK = 1 << 20;
// Where a file is copied through this process, each write is small enough that a slow client
// still shows progress well within the write timeout.
constexpr std::size_t COPY_CHUNK = 64 * 1024;

asio::io_context *IO = nullptr;
tcp::acceptor *ACCEPTOR = nullptr;
// Log lines wait here for a moment, then go out in one write.
std::string LOG_BUFFER;
asio::steady_timer *LOG_TIMER = nullptr;
constexpr auto LOG_DELAY = std::chrono::milliseconds(20);
constexpr std::size_t LOG_BUFFER_LIMIT = 64 * 1024;

void flush_log()
{
    if (LOG_BUFFER.empty())
        return;
    std::fwrite(LOG_BUFFER.data(), 1, LOG_BUFFER.size(), stderr);
    // The Windows C runtime buffers stderr when it is a pipe: the window would get the log in
    // 4 KB lumps.
    std::fflush(stderr);
    LOG_BUFFER.clear();
}
// How many connections may be open; sized from the descriptor limit at start.
std::size_t MAX_CONNECTIONS = 256;
// Every open connection, so that a full worker can choose which one gives up its place.
std::vector<connection_slot *> CONNECTIONS;
std::size_t LEAVING = 0;
// Once the worker has fallen idle after a load, kept files go and freed memory goes back to the
// system.
asio::steady_timer *IDLE_TIMER = nullptr;

// Live reload, which the window turns on and off for this server.
bool LIVE_RELOAD = false;
// The open event streams of pages that wait to be told to reload.
struct session;
void check_root_now_and_then();
std::vector<session *> EVENT_STREAMS;
// Pages reload once the folder has been this quiet after a change: an export writes hundreds of
// files, and a page reloaded halfway would show a mix.
constexpr auto QUIET_BEFORE_RELOAD = std::chrono::milliseconds(500);
asio::steady_timer *QUIET_TIMER = nullptr;
// Streams whose page is gone are found by writing to them now and then.
constexpr auto HEARTBEAT_INTERVAL = std::chrono::seconds(20);
asio::steady_timer *HEARTBEAT_TIMER = nullptr;
// Larger pages are served as they are: the script is put in a copy made in memory.
constexpr std::uint64_t LIVE_RELOAD_LARGEST = 8 * 1024 * 1024;

// No request under way: every connection left, if any, is a page waiting to be told to reload,
// which may stay open for hours.
bool fallen_idle()
{
    return CONNECTIONS.size() == EVENT_STREAMS.size();
}

bool under_pressure()
{
    return CONNECTIONS.size() * 4 >= MAX_CONNECTIONS * 3;
}

std::chrono::seconds idle_timeout()
{
    return under_pressure() ? IDLE_TIMEOUT_UNDER_PRESSURE : IDLE_TIMEOUT;
}

std::chrono::seconds write_timeout()
{
    return under_pressure() ? WRITE_TIMEOUT_UNDER_PRESSURE : WRITE_TIMEOUT;
}

// Compresses a job a slice per turn of the event loop, so that clients are served in between.
void run_gzip(std::shared_ptr<gzip_job> job)
{
    asio::post(*IO, [job] {
        if (!step_gzip(*job))
            run_gzip(job);
    });
}

void release_memory_when_idle()
{
    IDLE_TIMER->expires_after(std::chrono::seconds(1));
    IDLE_TIMER->async_wait([](beast::error_code ec) {
        if (ec || !fallen_idle())
            return;
        forget_cached_files();
#ifdef __GLIBC__
        ::malloc_trim(0);
#endif
    });
}

// The text of the Date header, remade at most once a second.
const std::string &current_date()
{
    static std::time_t made = 0;
    static std::string text;
    const std::time_t now = std::time(nullptr);
    if (now != made) {
        made = now;
        text = http_date(now);
    }
    return text;
}

// The time as the request log writes it, remade at most once a second.
const std::string &log_time()
{
    static std::time_t made = 0;
    static std::string text;
    const std::time_t now = std::time(nullptr);
    if (now != made) {
        made = now;
        std::tm tm{};
#ifdef _WIN32
        gmtime_s(&tm, &now);
#else
        gmtime_r(&now, &tm);
#endif
        char when[40];
        std::strftime(when, sizeof when, "%d/%b/%Y:%H:%M:%S +0000", &tm);
        text = when;
    }
    return text;
}

// Common log format; the request line is escaped so that a client cannot forge console lines.
// Bytes not known when the reply begins (a stream) are logged as "-".
void log_request(const std::string &client, std::string_view request_line, unsigned status,
                 std::optional<std::uint64_t> bytes)
{
    std::string line = client + " - - [" + log_time() + "] \"";
    for (unsigned char c : request_line) {
        if (c < 0x20 || c == 0x7f || c == '"' || c == '\\') {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
            line += escaped;
        } else {
            line += char(c);
        }
    }
    line += "\" " + std::to_string(status) + ' ' + (bytes ? std::to_string(*bytes) : std::string("-")) + '\n';
    if (LOG_BUFFER.empty()) {
        // Written a moment later, with whatever else has come by then: one client's quick
        // requests cost one write between them, not one each.
        LOG_TIMER->expires_after(LOG_DELAY);
        LOG_TIMER->async_wait([](beast::error_code) { flush_log(); });
    }
    LOG_BUFFER += line;
    if (LOG_BUFFER.size() >= LOG_BUFFER_LIMIT)
        flush_log();
}

// Opens what a decoded URL path names below the served folder; a regular file comes back in
// `file`. False when there is nothing there, or it could lie outside the folder.
bool open_entry(std::string_view decoded_path, beast::file &file, entry_facts &facts)
{
    beast::error_code ec;
    file.close(ec);
    native_file opened = NO_FILE;
    if (!open_below_root(decoded_path, facts, opened))
        return false;
    if (facts.is_regular)
        file.native_handle(opened);
    else
        close_native_file(opened);
    return true;
}

bool etag_matches(std::string_view header, std::string_view etag)
{
    // A list of tags, each maybe weak ("W/"); a weak comparison is right for GET and HEAD.
    std::size_t at = 0;
    while (at < header.size()) {
        std::size_t end = header.find(',', at);
        if (end == std::string_view::npos)
            end = header.size();
        std::string_view tag = trim_blanks(header.substr(at, end - at));
        if (tag.starts_with("W/"))
            tag.remove_prefix(2);
        if (tag == "*" || tag == etag)
            return true;
        at = end + 1;
    }
    return false;
}

struct session : connection_slot, std::enable_shared_from_this<session> {
    connection_stream stream;
    beast::flat_buffer buffer;
    std::optional<http::request_parser<http::string_body>> parser;
    std::string client;
    std::string request_line;
    bool keep_alive = false;
    // The reply being written: its header (with any small body), then the rest of a file.
    std::string head;
    beast::file file;
    std::uint64_t file_offset = 0;
    std::uint64_t file_remaining = 0;
    std::vector<char> chunk;
    // A kept small file being sent, and the part of it that goes after the header.
    std::shared_ptr<const cached_file> held;
    std::shared_ptr<const gzip_body> held_gzip;
    std::string_view body;
    // A large file compressed as it is sent: what has come out and not yet gone, and the chunk
    // being written.
    std::shared_ptr<gzip_stream> streaming;
    std::string compressed;
    std::string framed;
    asio::steady_timer watchdog;
    // As an event stream: what waits to be sent, what is being sent, and whether the stream ends
    // once it is out. Bytes from the client are read into `discard` only to notice it hanging up.
    bool event_stream = false;
    std::string outbox;
    std::string sending;
    bool ending = false;
    std::array<char, 256> discard{};

    // This connection's place in CONNECTIONS.
    std::size_t place = 0;

    session(connection_socket socket, std::string peer)
        : stream(std::move(socket)), client(std::move(peer)), watchdog(stream.get_executor())
    {
        place = CONNECTIONS.size();
        CONNECTIONS.push_back(this);
    }

    ~session()
    {
        static_cast<session *>(CONNECTIONS.back())->place = place;
        CONNECTIONS[place] = CONNECTIONS.back();
        CONNECTIONS.pop_back();
        if (leaving)
            --LEAVING;
        if (event_stream)
            std::erase(EVENT_STREAMS, this);
        if (fallen_idle())
            release_memory_when_idle();
    }

    // Gives up this connection's place: its pending operations end, and with them the session.
    void evict()
    {
        leaving = true;
        ++LEAVING;
        beast::error_code ec;
        stream.socket().close(ec);
        watchdog.cancel();
    }

    // Request bytes that have arrived, not yet a whole header, make an idle connection a reading one.
    void note_phase()
    {
        if (phase == connection_phase::idle && buffer.size() > 0)
            phase = connection_phase::reading;
    }

    void note_progress()
    {
        progress = std::chrono::steady_clock::now();
    }

    void read_request()
    {
        phase = connection_phase::idle;
        since = std::chrono::steady_clock::now();
        parser.emplace();
        parser->header_limit(16 * 1024);
        parser->body_limit(64 * 1024);
        stream.expires_after(idle_timeout());
        http::async_read(stream, buffer, *parser,
                         [self = shared_from_this()](beast::error_code ec, std::size_t) {
                             self->on_read(ec);
                         });
    }

    void on_read(beast::error_code ec)
    {
        if (ec == http::error::end_of_stream) {
            stream.socket().shutdown(tcp::socket::shutdown_send, ec);
            return;
        }
        if (ec && ec.category() == beast::http::make_error_code(http::error::bad_target).category()) {
            keep_alive = false;
            request_line = "-";
            error_reply(400, "Bad Request");
            return;
        }
        if (ec)
            return; // timed out or reset: dropping the session closes the socket
        handle_request();
    }

    // A 304 carries no Content-Length: it would describe the body the client already has.
    void begin_head(unsigned status, std::optional<std::uint64_t> content_length)
    {
        head.clear();
        head += "HTTP/1.1 ";
        head += std::to_string(status);
        head += ' ';
        head += http::obsolete_reason(http::status(status));
        head += "\r\nServer: Plorin\r\nDate: ";
        head += current_date();
        if (content_length) {
            head += "\r\nContent-Length: ";
            head += std::to_string(*content_length);
        }
        head += keep_alive ? "\r\nConnection: keep-alive\r\n" : "\r\nConnection: close\r\n";
    }

    void add_field(std::string_view name, std::string_view value)
    {
        head += name;
        head += ": ";
        head += value;
        head += "\r\n";
    }

    void error_reply(unsigned status, std::string_view text, std::string_view extra_name = {},
                     std::string_view extra_value = {})
    {
        std::string body = "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>"
            + std::to_string(status) + "</title></head><body><h1>" + std::to_string(status) + ' '
            + std::string(text) + "</h1></body></html>\n";
        // A colleague who opens a page before the export has written it sees it once it has.
        if (LIVE_RELOAD && status == 404)
            body = *with_live_reload(body);
        begin_head(status, body.size());
        add_field("Content-Type", "text/html; charset=utf-8");
        if (!extra_name.empty())
            add_field(extra_name, extra_value);
        send_with_body(status, body);
    }

    // Ends the header begun with begin_head and sends `body` after it in the same write (none for
    // HEAD): for replies made in memory.
    void send_with_body(unsigned status, std::string_view body)
    {
        head += "\r\n";
        if (!head_only())
            head += body;
        log_request(client, request_line, status, head_only() ? 0 : body.size());
        write_head();
    }

    bool head_only() const { return parser && parser->is_done() && parser->get().method() == http::verb::head; }

    void handle_request()
    {
        const auto &req = parser->get();
        keep_alive = req.keep_alive();
        request_line = std::string(req.method_string()) + ' ' + std::string(req.target())
            + (req.version() == 10 ? " HTTP/1.0" : " HTTP/1.1");
        if (req.method() != http::verb::get && req.method() != http::verb::head) {
            error_reply(405, "Method Not Allowed", "Allow", "GET, HEAD");
            return;
        }
        // One Host field, as the HTTP rules require of every HTTP/1.1 request and allow no more of.
        const std::size_t hosts = req.count(http::field::host);
        const std::optional<std::string_view> target = origin_form(req.target());
        if (hosts > 1 || (hosts == 0 && req.version() >= 11) || !target) {
            error_reply(400, "Bad Request");
            return;
        }
        const std::size_t query_at = target->find_first_of("?#");
        const std::string_view path_part = target->substr(0, query_at);
        const std::string_view query =
            query_at == std::string_view::npos ? std::string_view{} : target->substr(query_at);
        const std::optional<std::string> decoded = percent_decode(path_part);
        if (!decoded || decoded->empty() || decoded->front() != '/') {
            error_reply(400, "Bad Request");
            return;
        }
        check_root_now_and_then();
        if (LIVE_RELOAD && *decoded == LIVE_RELOAD_EVENTS) {
            open_event_stream();
            return;
        }
        if (LIVE_RELOAD && *decoded == LIVE_RELOAD_SHARED_SCRIPT) {
            serve_shared_script();
            return;
        }
        if (serve_kept(*decoded))
            return;
        entry_facts facts;
        if (!open_entry(*decoded, file, facts)) {
            error_reply(404, "Not Found");
            return;
        }
        if (facts.is_regular) {
            serve_opened(*decoded, facts);
            return;
        }
        if (!facts.is_folder) {
            error_reply(404, "Not Found");
            return;
        }
        if (!path_part.ends_with('/')) {
            // Relative links in the folder's pages only work below a path that ends in "/".
            error_reply(301, "Moved Permanently", "Location", folder_location(*decoded, query));
            return;
        }
        for (const char *index : {"index.html", "index.htm"}) {
            const std::string page = *decoded + index;
            if (serve_kept(page))
                return;
            if (open_entry(page, file, facts) && facts.is_regular) {
                serve_opened(page, facts);
                return;
            }
        }
        serve_listing(serve_root() / path_from_utf8(relative_request_path(*decoded).value_or("")), *decoded);
    }

    // The page's event stream: open until the page goes, the worker tells it to reload, or live
    // reload is turned off. It holds a connection like any other, and gives it up like any other
    // when the worker is full; the page then connects again.
    void open_event_stream()
    {
        keep_alive = false; // the stream's body ends with its connection
        begin_head(200, std::nullopt);
        add_field("Content-Type", "text/event-stream");
        add_field("Cache-Control", "no-cache");
        head += "\r\n";
        log_request(client, request_line, 200, 0);
        if (head_only()) {
            write_head();
            return;
        }
        event_stream = true;
        EVENT_STREAMS.push_back(this);
        // Writing, for the choice of whom to close when full: it waits for the server, not the client.
        phase = connection_phase::writing;
        note_progress();
        send_event(head + std::string(LIVE_RELOAD_OPENING));
        watch_for_hangup();
    }

    // Sends `text` on the stream after whatever is under way; the stream ends after it when `last`.
    void send_event(std::string_view text, bool last = false)
    {
        outbox += text;
        ending = ending || last;
        if (!sending.empty())
            return;
        sending.swap(outbox);
        watchdog.expires_after(write_timeout());
        watchdog.async_wait([weak = weak_from_this()](beast::error_code ec) {
            if (auto self = weak.lock(); self && !ec)
                self->end_stream();
        });
        asio::async_write(stream.socket(), asio::buffer(sending),
                          [self = shared_from_this()](beast::error_code ec, std::size_t) {
                              self->watchdog.cancel();
                              self->sending.clear();
                              if (ec) {
                                  self->end_stream();
                                  return;
                              }
                              self->note_progress();
                              if (!self->outbox.empty())
                                  self->send_event({});
                              else if (self->ending)
                                  self->end_stream();
                          });
    }

    void end_stream()
    {
        beast::error_code ec;
        stream.socket().shutdown(tcp::socket::shutdown_send, ec);
        stream.socket().close(ec);
        watchdog.cancel();
    }

    // A page that goes closes its stream: the read ends then, and so does the session.
    void watch_for_hangup()
    {
        stream.socket().async_read_some(asio::buffer(discard), [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (ec) {
                self->end_stream();
                return;
            }
            self->watch_for_hangup();
        });
    }

    void serve_shared_script()
    {
        const std::string_view script = live_reload_shared_worker();
        begin_head(200, script.size());
        add_field("Content-Type", "text/javascript; charset=utf-8");
        add_field("Cache-Control", "no-cache");
        send_with_body(200, script);
    }

    void serve_listing(const fs::path &folder, const std::string &url_path)
    {
        listing_entries entries;
        std::error_code ec;
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
            std::error_code type_ec;
            entries.emplace_back(path_to_utf8(it->path().filename()), it->is_directory(type_ec));
        }
        if (ec) {
            error_reply(403, "Forbidden");
            return;
        }
        std::string page = listing_page(url_path, std::move(entries));
        if (LIVE_RELOAD)
            page = *with_live_reload(page);
        const bool compressed = page.size() >= COMPRESS_SMALLEST && accepts_gzip(parser->get()[http::field::accept_encoding]);
        if (compressed)
            page = gzip_whole(page, 6); // made for this one request: a middle level is quick enough
        begin_head(200, page.size());
        add_field("Content-Type", "text/html; charset=utf-8");
        if (compressed)
            add_field("Content-Encoding", "gzip");
        add_field("Vary", "Accept-Encoding");
        add_field("Cache-Control", "no-cache");
        send_with_body(200, page);
    }

    // A small file kept a moment ago, unless it may have changed since.
    bool serve_kept(const std::string &url_path)
    {
        std::shared_ptr<const cached_file> kept = fresh_cached_file(url_path);
        if (!kept)
            return false;
        const std::uint64_t size = kept->content.size();
        const std::time_t modified = kept->modified;
        serve_file(url_path, size, modified, 0, std::move(kept));
        return true;
    }

    // Serves the regular file just opened in `file`: a small one is read whole and kept, so that
    // the next requests for it cost no file system call; a larger one is streamed.
    void serve_opened(const std::string &url_path, const entry_facts &facts)
    {
        if (facts.size > FILE_CACHE_LARGEST) {
            serve_file(url_path, facts.size, facts.modified, facts.change_stamp);
            return;
        }
        // Kept only when nothing changed it while it was read, so a kept file is one whole version;
        // a file being written is read again, a few times at most.
        entry_facts before = facts;
        std::string content;
        bool whole = false;
        for (int attempt = 0; attempt < 3 && !whole; ++attempt) {
            content.assign(before.size, '\0');
            file_offset = 0;
            entry_facts after;
            if (!read_file_into(content.data(), content.size()) || !facts_of_open_file(file.native_handle(), after))
                return;
            whole = after.size == before.size && after.change_stamp == before.change_stamp;
            before = after;
        }
        beast::error_code ec;
        file.close(ec);
        std::shared_ptr<const cached_file> read = whole
            ? keep_file(url_path, std::move(content), before.modified, before.change_stamp)
            : file_entry(std::move(content), before.modified, before.change_stamp);
        const std::uint64_t size = read->content.size();
        serve_file(url_path, size, before.modified, before.change_stamp, std::move(read));
    }

    // Serves a file: the one open in `file` (with its change stamp), or `kept` from memory.
    void serve_file(std::string_view url_path, std::uint64_t size, std::time_t modified, std::int64_t change_stamp,
                    std::shared_ptr<const cached_file> kept = {})
    {
        const auto &req = parser->get();
        const std::string_view content_type = content_type_for(url_path);
        // With live reload on, a page is served from a copy with the script in it: that copy is
        // the body, with its own length and validator.
        bool live = LIVE_RELOAD && takes_live_reload(content_type) && size <= LIVE_RELOAD_LARGEST;
        if (live) {
            if (!kept) {
                std::string content;
                if (!read_whole_file(content, size))
                    return;
                kept = file_entry(std::move(content), modified, change_stamp);
            }
            if (std::optional<std::string> page = with_live_reload(kept->content)) {
                auto copy = std::make_shared<cached_file>();
                copy->content = std::move(*page);
                copy->modified = kept->modified;
                copy->etag = live_reload_etag(kept->etag);
                copy->last_modified = kept->last_modified;
                copy->loaded = kept->loaded;
                size = copy->content.size();
                kept = std::move(copy);
            } else {
                live = false;
            }
        }
        std::string made_etag, made_last_modified;
        if (!kept) {
            made_etag = entity_tag(change_stamp, size);
            made_last_modified = http_date(modified);
        }
        const std::string &etag = kept ? kept->etag : made_etag;
        const std::string &last_modified = kept ? kept->last_modified : made_last_modified;
        // Text goes gzip-compressed to clients that take it; a byte range is always of the file
        // itself, as it is on disk.
        const bool compressible = is_compressible(content_type);
        // Beyond what is kept, the compressed form goes out in chunks as it is made, which an
        // HTTP/1.0 client cannot take.
        const bool gzipped = compressible && size >= COMPRESS_SMALLEST && (size <= COMPRESS_LARGEST || req.version() >= 11)
            && req[http::field::range].empty() && accepts_gzip(req[http::field::accept_encoding]);
        const std::string variant_etag = gzipped ? gzip_etag(etag) : std::string();
        const std::string &reply_etag = gzipped ? variant_etag : etag;
        const std::string_view if_none_match = req[http::field::if_none_match];
        const std::string_view if_modified_since = req[http::field::if_modified_since];
        bool not_modified = false;
        if (!if_none_match.empty()) {
            not_modified = etag_matches(if_none_match, reply_etag);
        } else if (!if_modified_since.empty()) {
            const auto since = parse_http_date(if_modified_since);
            not_modified = since && modified <= *since;
        }
        if (not_modified) {
            begin_head(304, std::nullopt);
            add_field("ETag", reply_etag);
            add_field("Last-Modified", last_modified);
            if (compressible)
                add_field("Vary", "Accept-Encoding");
            add_field("Cache-Control", "no-cache");
            head += "\r\n";
            log_request(client, request_line, 304, 0);
            write_head();
            return;
        }

        if (gzipped && size > COMPRESS_LARGEST) {
            serve_gzip_stream(reply_etag, last_modified, content_type, size);
            return;
        }
        if (gzipped) {
            serve_gzip(url_path, etag, last_modified, content_type, std::move(kept), size);
            return;
        }

        std::uint64_t first = 0, last = size == 0 ? 0 : size - 1;
        unsigned status = 200;
        const std::string_view range = req[http::field::range];
        const std::string_view if_range = req[http::field::if_range];
        // A page with the script goes whole: a range of it would mix two different bodies.
        if (!live && !range.empty() && (if_range.empty() || if_range == etag || if_range == last_modified)) {
            switch (parse_range(range, size, first, last)) {
            case range_result::whole: break;
            case range_result::part: status = 206; break;
            case range_result::unsatisfiable:
                error_reply(416, "Range Not Satisfiable", "Content-Range",
                            "bytes */" + std::to_string(size));
                return;
            }
        }
        const std::uint64_t length = size == 0 ? 0 : last - first + 1;

        beast::error_code ec;
        begin_head(status, length);
        add_field("Content-Type", content_type);
        add_field("Last-Modified", last_modified);
        add_field("ETag", etag);
        if (compressible)
            add_field("Vary", "Accept-Encoding");
        add_field("Cache-Control", "no-cache");
        if (!live)
            add_field("Accept-Ranges", "bytes");
        if (status == 206) {
            add_field("Content-Range", "bytes " + std::to_string(first) + '-' + std::to_string(last)
                                           + '/' + std::to_string(size));
        }
        head += "\r\n";
        log_request(client, request_line, status, head_only() ? 0 : length);
        file_offset = first;
        file_remaining = head_only() ? 0 : length;
        if (kept) {
            if (file_remaining > 0)
                body = std::string_view(kept->content).substr(std::size_t(first), std::size_t(length));
            held = std::move(kept);
            file_remaining = 0;
        } else if (file_remaining > 0 && file_remaining <= INLINE_FILE_LIMIT) {
            const std::size_t at = head.size();
            head.resize(at + file_remaining);
            if (!read_file_into(head.data() + at, file_remaining))
                return;
            file_remaining = 0;
        } else if (file_remaining > 0 && file_offset > 0) {
            file.seek(file_offset, ec);
            if (ec)
                return;
        }
        write_head();
    }

    // The gzip form of a file: kept from an earlier request, or made now (a slice per turn of the
    // event loop) and sent once ready. Everyone asking for the same version meanwhile waits for
    // the same compression.
    void serve_gzip(std::string_view url_path, const std::string &etag, const std::string &last_modified,
                    std::string_view content_type, std::shared_ptr<const cached_file> kept, std::uint64_t size)
    {
        const std::string path(url_path);
        if (std::shared_ptr<const gzip_body> ready = kept_gzip(path, etag)) {
            send_gzip(std::move(ready), content_type, last_modified);
            return;
        }
        phase = connection_phase::writing; // busy for this client, not idle
        note_progress();
        const gzip_ready send = [self = shared_from_this(), type = std::string(content_type), last_modified](
                                    std::shared_ptr<const gzip_body> gzipped) { self->send_gzip(gzipped, type, last_modified); };
        // Colleagues who ask while the first one's compression runs wait for it: one read, one
        // compression.
        if (join_gzip(path, etag, send))
            return;
        std::string_view plain;
        std::shared_ptr<const void> owner;
        if (kept) {
            plain = kept->content;
            owner = std::move(kept);
        } else {
            auto content = std::make_shared<std::string>();
            if (!read_whole_file(*content, size))
                return;
            plain = *content;
            owner = std::move(content);
        }
        run_gzip(start_gzip(path, etag, plain, std::move(owner), send));
    }

    void send_gzip(std::shared_ptr<const gzip_body> gzipped, std::string_view content_type,
                   std::string_view last_modified)
    {
        begin_head(200, gzipped->content.size());
        add_field("Content-Type", content_type);
        add_field("Content-Encoding", "gzip");
        add_field("Vary", "Accept-Encoding");
        add_field("Last-Modified", last_modified);
        add_field("ETag", gzipped->etag);
        add_field("Cache-Control", "no-cache");
        head += "\r\n";
        log_request(client, request_line, 200, head_only() ? 0 : gzipped->content.size());
        if (!head_only())
            body = gzipped->content;
        held_gzip = std::move(gzipped);
        file_remaining = 0;
        write_head();
    }

    void serve_gzip_stream(const std::string &gzip_etag, const std::string &last_modified,
                           std::string_view content_type, std::uint64_t size)
    {
        begin_head(200, std::nullopt);
        add_field("Content-Type", content_type);
        add_field("Content-Encoding", "gzip");
        add_field("Vary", "Accept-Encoding");
        add_field("Last-Modified", last_modified);
        add_field("ETag", gzip_etag);
        add_field("Cache-Control", "no-cache");
        add_field("Transfer-Encoding", "chunked");
        head += "\r\n";
        log_request(client, request_line, 200, head_only() ? std::optional<std::uint64_t>(0) : std::nullopt);
        file_offset = 0;
        file_remaining = 0;
        if (!head_only()) {
            streaming = open_gzip_stream(STREAM_LEVEL);
            file_remaining = size;
        }
        write_head();
    }

    // Reads and compresses a slice of the file per turn of the event loop; sends a chunk once
    // there is enough of it, and reads on once the client has taken it.
    void stream_gzip()
    {
        const std::size_t count = std::size_t(std::min<std::uint64_t>(file_remaining, COMPRESS_SLICE));
        chunk.resize(COMPRESS_SLICE);
        beast::error_code ec;
        const std::size_t got = count > 0 ? file.read(chunk.data(), count, ec) : 0;
        if (ec || (count > 0 && got == 0))
            return; // the file shrank: the client sees the stream end unfinished
        file_remaining -= got;
        const bool last = file_remaining == 0;
        feed_gzip_stream(*streaming, std::string_view(chunk.data(), got), last, compressed);
        if (!last && compressed.size() < COPY_CHUNK) {
            asio::post(stream.get_executor(), [self = shared_from_this()] { self->stream_gzip(); });
            return;
        }
        framed.clear();
        if (!compressed.empty()) {
            char size_line[24];
            std::snprintf(size_line, sizeof size_line, "%zx\r\n", compressed.size());
            framed += size_line;
            framed += compressed;
            framed += "\r\n";
            compressed.clear();
        }
        if (last)
            framed += "0\r\n\r\n";
        stream.expires_after(write_timeout());
        asio::async_write(stream, asio::buffer(framed), [self = shared_from_this(), last](beast::error_code write_ec, std::size_t) {
            if (write_ec)
                return;
            self->note_progress();
            if (last)
                self->finish();
            else
                self->stream_gzip();
        });
    }

    // The file open in `file`, `size` bytes from its start, and closed after; false when it
    // could not be read whole (the connection is then dropped).
    bool read_whole_file(std::string &into, std::uint64_t size)
    {
        into.assign(std::size_t(size), '\0');
        file_offset = 0;
        if (!read_file_into(into.data(), into.size()))
            return false;
        beast::error_code ec;
        file.close(ec);
        return true;
    }

    bool read_file_into(char *out, std::uint64_t count)
    {
        beast::error_code ec;
        if (file_offset > 0)
            file.seek(file_offset, ec);
        while (!ec && count > 0) {
            const std::size_t got = file.read(out, count, ec);
            if (got == 0)
                return false; // the file shrank under us: drop the connection
            out += got;
            count -= got;
        }
        return !ec;
    }

    void write_head()
    {
        phase = connection_phase::writing;
        note_progress();
        stream.expires_after(write_timeout());
        const std::array<asio::const_buffer, 2> pieces{asio::buffer(head), asio::buffer(body.data(), body.size())};
        asio::async_write(stream, pieces,
                          [self = shared_from_this()](beast::error_code ec, std::size_t) {
                              if (ec)
                                  return;
                              if (self->streaming)
                                  self->stream_gzip();
                              else if (self->file_remaining > 0)
                                  self->write_body();
                              else
                                  self->finish();
                          });
    }

#ifdef __linux__
    // sendfile: the file goes from the page cache to the socket without a copy through this process.
    void write_body()
    {
        auto &socket = stream.socket();
        beast::error_code ec;
        socket.native_non_blocking(true, ec);
        off_t offset = off_t(file_offset);
        const ssize_t sent = ::sendfile(socket.native_handle(), file.native_handle(), &offset,
                                        std::size_t(std::min<std::uint64_t>(file_remaining, STREAM_CHUNK)));
        if (sent > 0) {
            note_progress();
            file_offset += std::uint64_t(sent);
            file_remaining -= std::uint64_t(sent);
            if (file_remaining == 0) {
                finish();
                return;
            }
        } else if (sent == 0 || (errno != EAGAIN && errno != EINTR)) {
            return; // the file shrank, or the client is gone
        }
        // Wait for room in the socket, through the event loop so that other clients get their turn.
        watchdog.expires_after(write_timeout());
        watchdog.async_wait([weak = weak_from_this()](beast::error_code timer_ec) {
            if (timer_ec)
                return;
            if (auto self = weak.lock()) {
                beast::error_code ignored;
                self->stream.socket().close(ignored);
            }
        });
        socket.async_wait(tcp::socket::wait_write, [self = shared_from_this()](beast::error_code wait_ec) {
            self->watchdog.cancel();
            if (!wait_ec)
                self->write_body();
        });
    }
#else
    void write_body()
    {
        const std::size_t count = std::size_t(std::min<std::uint64_t>(file_remaining, COPY_CHUNK));
        chunk.resize(COPY_CHUNK);
        beast::error_code ec;
        const std::size_t got = file.read(chunk.data(), count, ec);
        if (ec || got == 0)
            return;
        file_remaining -= got;
        stream.expires_after(write_timeout());
        asio::async_write(stream, asio::buffer(chunk.data(), got),
                          [self = shared_from_this()](beast::error_code write_ec, std::size_t) {
                              if (write_ec)
                                  return;
                              self->note_progress();
                              if (self->file_remaining > 0)
                                  self->write_body();
                              else
                                  self->finish();
                          });
    }
#endif

    void finish()
    {
        beast::error_code ec;
        file.close(ec);
        held.reset();
        held_gzip.reset();
        body = {};
        streaming.reset();
        compressed.clear();
        framed.clear();
        if (!keep_alive) {
            stream.socket().shutdown(tcp::socket::shutdown_send, ec);
            return;
        }
        read_request();
    }
};

// At the cap, the least useful connection gives up its place to the new one, so accepting never
// stops because of clients that make no progress.
void make_room()
{
    if (CONNECTIONS.size() - LEAVING < MAX_CONNECTIONS)
        return;
    for (connection_slot *slot : CONNECTIONS)
        static_cast<session *>(slot)->note_phase();
    if (connection_slot *victim = least_useful(CONNECTIONS))
        static_cast<session *>(victim)->evict();
}

// Every open page reloads, or with `stop`, stops listening.
void tell_event_streams(std::string_view event, bool stop)
{
    // Ending a stream may end its session, which leaves EVENT_STREAMS: go through a copy.
    const std::vector<session *> streams = EVENT_STREAMS;
    for (session *stream : streams)
        stream->send_event(event, stop);
}

void keep_streams_alive()
{
    HEARTBEAT_TIMER->expires_after(HEARTBEAT_INTERVAL);
    HEARTBEAT_TIMER->async_wait([](beast::error_code ec) {
        if (ec || !LIVE_RELOAD)
            return;
        for (session *stream : EVENT_STREAMS) {
            if (stream->sending.empty())
                stream->send_event(LIVE_RELOAD_HEARTBEAT);
        }
        keep_streams_alive();
    });
}

void on_folder_change();

// The served folder was made anew: nothing kept of the old one is served, and it is the new one
// that live reload watches.
void on_root_replaced()
{
    forget_cached_files();
    forget_gzip();
    if (LIVE_RELOAD) {
        start_watching_folder(*IO, serve_root(), on_folder_change);
        on_folder_change();
    }
}

// Looks, at most once a second, whether the served folder was replaced.
void check_root_now_and_then()
{
    static std::chrono::steady_clock::time_point next;
    const auto now = std::chrono::steady_clock::now();
    if (now < next)
        return;
    next = now + std::chrono::seconds(1);
    if (follow_replaced_root())
        on_root_replaced();
}

// A change in the folder: pages may need files that are kept, and reload once it is quiet.
void on_folder_change()
{
    if (follow_replaced_root()) {
        on_root_replaced();
        return;
    }
    forget_cached_files();
    QUIET_TIMER->expires_after(QUIET_BEFORE_RELOAD);
    QUIET_TIMER->async_wait([](beast::error_code ec) {
        if (!ec && LIVE_RELOAD)
            tell_event_streams(LIVE_RELOAD_EVENT, false);
    });
}

void set_live_reload(bool on)
{
    if (on != LIVE_RELOAD) {
        LIVE_RELOAD = on;
        if (on) {
            if (!start_watching_folder(*IO, serve_root(), on_folder_change))
                std::cout << "live reload: changes in the folder cannot be watched" << std::endl;
            keep_streams_alive();
        } else {
            stop_watching_folder();
            QUIET_TIMER->cancel();
            HEARTBEAT_TIMER->cancel();
            tell_event_streams(LIVE_RELOAD_STOP, true);
        }
    }
    // The window and the tests learn here that the change took effect.
    std::cout << (on ? "live reload: on" : "live reload: off") << std::endl;
}

void on_command(std::string_view line)
{
    if (line == "live-reload on")
        set_live_reload(true);
    else if (line == "live-reload off")
        set_live_reload(false);
}

void accept_next()
{
    ACCEPTOR->async_accept(IO->get_executor(), [](beast::error_code ec, connection_socket socket) {
        if (ec) {
            // Out of descriptors or a connection reset before accept: try again shortly, without spinning.
            auto timer = std::make_shared<asio::steady_timer>(ACCEPTOR->get_executor(),
                                                              std::chrono::milliseconds(50));
            timer->async_wait([timer](beast::error_code) { accept_next(); });
            return;
        }
        make_room();
        beast::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        std::string peer = socket.remote_endpoint(ignored).address().to_string();
        std::make_shared<session>(std::move(socket), std::move(peer))->read_request();
        accept_next();
    });
}

} // namespace

std::string address_message(const std::string &address, int port, const std::string &folder)
{
    return "serving at: " + address + ":" + std::to_string(port) + "\nprototypes directory: " + folder;
}

int plorin_server(const std::string &directory, int server_port)
{
    const std::string folder = directory.empty() ? default_prototype_folder() : directory;
    std::error_code ec;
    fs::current_path(path_from_utf8(folder), ec);
    if (!ec)
        ec = set_serve_root();
    if (ec) {
        std::cerr << "cannot enter folder " << folder << ": " << error_text(ec) << std::endl;
        return FOLDER_UNUSABLE;
    }
    if (server_port < 0 || server_port > 65535) {
        std::cerr << "cannot open port " << server_port << ": out of range (0-65535)" << std::endl;
        return PORT_OUT_OF_RANGE;
    }

#ifndef _WIN32
    // sendfile has no MSG_NOSIGNAL: a client gone mid-file must cost an error, not the process.
    std::signal(SIGPIPE, SIG_IGN);
#endif
    asio::io_context io(1);
    IO = &io;
    tcp::acceptor acceptor(io);
    beast::error_code bind_ec;
    acceptor.open(tcp::v4(), bind_ec);
    if (!bind_ec)
        set_listen_options(acceptor, bind_ec);
    if (!bind_ec)
        acceptor.bind(tcp::endpoint(asio::ip::address_v4::any(), static_cast<unsigned short>(server_port)), bind_ec);
    if (!bind_ec)
        acceptor.listen(asio::socket_base::max_listen_connections, bind_ec);
    if (bind_ec) {
        std::cerr << "cannot open port " << server_port << ": " << error_text(bind_ec) << std::endl;
        if (bind_ec == asio::error::address_in_use)
            return PORT_TAKEN;
#ifdef _WIN32
        // Another worker holds the port for exclusive use.
        if (bind_ec == asio::error::access_denied)
            return PORT_TAKEN;
#else
        if (bind_ec == asio::error::access_denied)
            return PORT_NOT_PERMITTED; // below 1024 without the right to
#endif
        return WORKER_FAILED;
    }
    const int port = acceptor.local_endpoint(bind_ec).port();

    std::cout << address_message(get_computers_ip(), port, folder) << std::endl;
    std::cout << START_HINT << std::endl;

    ACCEPTOR = &acceptor;
    MAX_CONNECTIONS = std::size_t(connection_capacity());
    asio::steady_timer idle_timer(io);
    IDLE_TIMER = &idle_timer;
    asio::steady_timer log_timer(io);
    LOG_TIMER = &log_timer;
    asio::steady_timer quiet_timer(io);
    QUIET_TIMER = &quiet_timer;
    asio::steady_timer heartbeat_timer(io);
    HEARTBEAT_TIMER = &heartbeat_timer;
    read_commands(io, on_command);
    accept_next();
    io.run();
    return 1;
}
