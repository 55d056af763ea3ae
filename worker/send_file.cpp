#include "worker/send_file.h"

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#ifdef __linux__
#include <cerrno>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#endif

namespace asio = boost::asio;

namespace {

// Where a file is copied through this process, each write is small enough that a slow client
// still shows progress well within the write timeout.
constexpr std::size_t COPY_CHUNK = 64 * 1024;
// Files up to this size go as copies: a few megabytes, more than any page, script or image of an
// export, so that only the rare large file (a video, an archive) waits for its client.
constexpr std::uint64_t LARGEST_COPIED = 4 * 1024 * 1024;

void report(connection_socket &socket, part_sent done, const boost::system::error_code &ec, std::size_t sent)
{
    asio::post(socket.get_executor(), [done = std::move(done), ec, sent] { done(ec, sent); });
}

} // namespace

file_sending sending_for(std::uint64_t length)
{
#ifdef __linux__
    return length > LARGEST_COPIED ? file_sending::lend : file_sending::copy;
#else
    (void)length;
    (void)LARGEST_COPIED;
    return file_sending::copy;
#endif
}

#ifdef __linux__
void send_file_part(connection_socket &socket, native_file file, std::uint64_t offset, std::size_t count,
                    std::vector<char> &scratch, part_sent done)
{
    boost::system::error_code ec;
    socket.native_non_blocking(true, ec);
    off_t at = off_t(offset);
    const ssize_t sent = ::sendfile(socket.native_handle(), file, &at, count);
    if (sent > 0) {
        report(socket, std::move(done), {}, std::size_t(sent));
        return;
    }
    if (sent == 0) {
        report(socket, std::move(done), asio::error::eof, 0); // the file shrank
        return;
    }
    if (errno != EAGAIN && errno != EINTR) {
        report(socket, std::move(done), {errno, boost::system::system_category()}, 0); // the client is gone
        return;
    }
    // Wait for room in the socket, through the event loop.
    socket.async_wait(asio::socket_base::wait_write,
                      [&socket, file, offset, count, &scratch, done = std::move(done)](const boost::system::error_code &wait_ec) mutable {
                          if (wait_ec)
                              done(wait_ec, 0);
                          else
                              send_file_part(socket, file, offset, count, scratch, std::move(done));
                      });
}
#else
void send_file_part(connection_socket &socket, native_file file, std::uint64_t offset, std::size_t count,
                    std::vector<char> &scratch, part_sent done)
{
    scratch.resize(std::min(count, COPY_CHUNK));
    const long long got = read_at(file, offset, scratch.data(), scratch.size());
    if (got <= 0) {
        const boost::system::error_code ec = got == 0 ? boost::system::error_code(asio::error::eof)
                                                     : boost::system::error_code(asio::error::fault);
        report(socket, std::move(done), ec, 0);
        return;
    }
    asio::async_write(socket, asio::buffer(scratch.data(), std::size_t(got)),
                      [done = std::move(done)](const boost::system::error_code &ec, std::size_t sent) { done(ec, sent); });
}
#endif

bool peer_has_left(connection_socket &socket)
{
    boost::system::error_code ec;
    if (!socket.is_open())
        return true;
    // Asio's own non-blocking mode, not only the system's: otherwise it waits for a byte.
    socket.non_blocking(true, ec);
    char byte = 0;
    const std::size_t got = socket.receive(asio::buffer(&byte, 1), asio::socket_base::message_peek, ec);
    boost::system::error_code ignored;
    socket.non_blocking(false, ignored);
    if (ec == asio::error::would_block || ec == asio::error::try_again)
        return false;
    return ec ? true : got == 0;
}

std::size_t bytes_not_yet_received(connection_socket &socket)
{
#ifdef __linux__
    int queued = 0;
    if (::ioctl(socket.native_handle(), SIOCOUTQ, &queued) == 0 && queued > 0)
        return std::size_t(queued);
#else
    (void)socket; // elsewhere the bytes are copied as they are handed over
#endif
    return 0;
}
