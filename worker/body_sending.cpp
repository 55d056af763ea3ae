#include "worker/body_sending.h"

#include "worker/read_version.h"

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <cstdio>

namespace asio = boost::asio;

namespace {

// A file sent as copies goes a piece of this size at a time, each piece read, checked and written.
constexpr std::size_t COPY_PIECE = 64 * 1024;
// A lent file goes in parts of this size, back to the event loop between them.
constexpr std::size_t LEND_PART = 1 << 20;
// A compressed stream goes out once this much has come out of the compressor.
constexpr std::size_t GZIP_CHUNK = 64 * 1024;
// Whether the client has received a lent file is looked at this soon, then half as often each
// time: a client on a slow link is not asked hundreds of times a second.
constexpr auto LONGEST_RECEIPT_LOOK = std::chrono::milliseconds(100);

using owner_ptr = std::shared_ptr<body_owner>;

// Writes `bytes` within the write timeout (the socket closes past it), then `next` if they went.
template <typename Next> void write_bounded(const owner_ptr &owner, asio::const_buffer bytes, Next next)
{
    owner->body_watchdog().expires_after(owner->body_write_timeout());
    owner->body_watchdog().async_wait([weak = std::weak_ptr<body_owner>(owner)](const boost::system::error_code &ec) {
        if (auto self = weak.lock(); self && !ec) {
            boost::system::error_code ignored;
            self->body_socket().close(ignored);
        }
    });
    asio::async_write(owner->body_socket(), bytes, [owner, next](const boost::system::error_code &ec, std::size_t sent) {
        owner->body_watchdog().cancel();
        if (ec)
            return;
        owner->body_moved();
        next(sent);
    });
}

void copy_body(owner_ptr owner, file_body &part);
void lend_body(owner_ptr owner, file_body &part);

// Until the client has received every lent byte, the socket still reads them from the file's
// pages. A client that has gone (hung up or reset) ends the session at the next look; one that
// stops taking bytes, once the write timeout has passed without progress.
void await_receipt(owner_ptr owner, file_body &part, std::chrono::steady_clock::time_point moved)
{
    if (peer_has_left(owner->body_socket()))
        return;
    const std::size_t unreceived = bytes_not_yet_received(owner->body_socket());
    const auto now = std::chrono::steady_clock::now();
    if (unreceived == 0) {
        part.how = file_sending::copy;
        copy_body(owner, part);
        return;
    }
    if (unreceived < part.unreceived) {
        moved = now;
        owner->body_moved();
    } else if (now - moved > owner->body_write_timeout()) {
        return;
    }
    part.unreceived = unreceived;
    owner->body_watchdog().expires_after(part.next_look);
    part.next_look = std::min(part.next_look * 2, std::chrono::duration_cast<std::chrono::milliseconds>(LONGEST_RECEIPT_LOOK));
    owner->body_watchdog().async_wait([owner, &part, moved](const boost::system::error_code &ec) {
        if (!ec)
            await_receipt(owner, part, moved);
    });
}

// A piece is read, then the file is looked at: a piece read across a change is never sent.
void copy_body(owner_ptr owner, file_body &part)
{
    part.piece.resize(std::size_t(std::min<std::uint64_t>(part.remaining, COPY_PIECE)));
    if (!read_exactly(owner->body_file(), part.offset, part.piece) || !owner->still_the_version_sent())
        return;
    write_bounded(owner, asio::buffer(part.piece), [owner, &part](std::size_t sent) {
        part.offset += sent;
        part.remaining -= std::min<std::uint64_t>(sent, part.remaining);
        if (part.remaining > 0)
            copy_body(owner, part);
        else
            owner->body_sent();
    });
}

// All but the last byte lent to the socket; the last byte goes as a copy once the client has
// received everything before it, after a last look at the file.
void lend_body(owner_ptr owner, file_body &part)
{
    if (part.remaining == 1) {
        await_receipt(owner, part, std::chrono::steady_clock::now());
        return;
    }
    if (!owner->still_the_version_sent())
        return;
    const std::uint64_t count = std::min<std::uint64_t>(part.remaining - 1, LEND_PART);
    owner->body_watchdog().expires_after(owner->body_write_timeout());
    owner->body_watchdog().async_wait([weak = std::weak_ptr<body_owner>(owner)](const boost::system::error_code &ec) {
        if (auto self = weak.lock(); self && !ec) {
            boost::system::error_code ignored;
            self->body_socket().close(ignored);
        }
    });
    send_file_part(owner->body_socket(), owner->body_file().get(), part.offset, std::size_t(count), part.scratch,
                   [owner, &part](const boost::system::error_code &ec, std::size_t sent) {
                       owner->body_watchdog().cancel();
                       if (ec)
                           return; // the file shrank, or the client is gone
                       owner->body_moved();
                       part.offset += sent;
                       part.remaining -= std::min<std::uint64_t>(sent, part.remaining);
                       lend_body(owner, part);
                   });
}

// Reads and compresses a slice of the file per turn of the event loop; sends a chunk once there
// is enough of it, and reads on once the client has taken it.
void stream_gzip(owner_ptr owner, gzip_stream_body &part)
{
    const std::size_t count = std::size_t(std::min<std::uint64_t>(part.remaining, COMPRESS_SLICE));
    part.slice.resize(COMPRESS_SLICE);
    const long long got = count > 0 ? read_at(owner->body_file().get(), part.offset, part.slice.data(), count) : 0;
    if (got < 0 || (count > 0 && got == 0))
        return; // the file shrank: the client sees the stream end unfinished
    part.offset += std::uint64_t(got);
    part.remaining -= std::uint64_t(got);
    const bool last = part.remaining == 0;
    feed_gzip_stream(*part.compressor, std::string_view(part.slice.data(), std::size_t(got)), last, part.compressed);
    if (!last && part.compressed.size() < GZIP_CHUNK) {
        asio::post(owner->body_socket().get_executor(), [owner, &part] { stream_gzip(owner, part); });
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
    // A stream whose file changed meanwhile ends unfinished: the client keeps no mix.
    if (last && !owner->still_the_version_sent())
        return;
    if (last)
        part.framed += "0\r\n\r\n";
    write_bounded(owner, asio::buffer(part.framed), [owner, &part, last](std::size_t) {
        if (last)
            owner->body_sent();
        else
            stream_gzip(owner, part);
    });
}

} // namespace

gzip_stream_body::gzip_stream_body(std::size_t &running, std::uint64_t length)
    : remaining(length), compressor(open_gzip_stream(STREAM_LEVEL)), running_(&running)
{
    ++*running_;
}

gzip_stream_body::~gzip_stream_body()
{
    --*running_;
}

void send_body(std::shared_ptr<body_owner> owner, body_after_head &body)
{
    if (file_body *file = std::get_if<file_body>(&body)) {
        if (file->how == file_sending::copy)
            copy_body(std::move(owner), *file);
        else
            lend_body(std::move(owner), *file);
    } else if (gzip_stream_body *gzip = std::get_if<gzip_stream_body>(&body)) {
        stream_gzip(std::move(owner), *gzip);
    } else {
        owner->body_sent();
    }
}
