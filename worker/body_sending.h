#pragma once
// The body of a reply after its head has gone out, when it is not in memory: a file's bytes from
// disk, as copies read a piece at a time and each checked before it is sent, or lent to the kernel
// with the last byte held back until the client has received the rest; or a large text file
// compressed as it is read, in chunks. A file that changes meanwhile is cut short, so that the
// client keeps no mix of two versions. Plain Asio on the session's socket: each part is bounded
// by the session's write timeout, through its watchdog.
#include "worker/below_root.h"
#include "worker/compression.h"
#include "worker/connection_socket.h"
#include "worker/send_file.h"

#include <utility> // Boost 1.74 Asio uses std::exchange without including it

#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

// What a body being sent needs of its session.
class body_owner {
public:
    virtual ~body_owner() = default;
    virtual connection_socket &body_socket() = 0;
    virtual boost::asio::steady_timer &body_watchdog() = 0;
    virtual std::chrono::seconds body_write_timeout() = 0;
    // The file the body is read from, and whether it is still the version the head announced.
    virtual const open_file &body_file() = 0;
    virtual bool still_the_version_sent() = 0;
    // The client took bytes.
    virtual void body_moved() = 0;
    // All of it went: the session goes on (or closes).
    virtual void body_sent() = 0;
};

// The rest of a file after the head, from disk.
struct file_body {
    std::uint64_t offset = 0;
    std::uint64_t remaining = 0;
    file_sending how = file_sending::copy;
    std::string piece;
    std::vector<char> scratch;
    // While the last byte of a lent file waits: when to look next, and how much the client had
    // still to receive at the last look.
    std::chrono::milliseconds next_look{2};
    std::size_t unreceived = 0;
};

// A large text file compressed as it is read, a slice per turn of the event loop. It counts
// among the worker's compressed streams while it lives.
struct gzip_stream_body {
    gzip_stream_body(std::size_t &running, std::uint64_t length);
    gzip_stream_body(const gzip_stream_body &) = delete;
    gzip_stream_body &operator=(const gzip_stream_body &) = delete;
    ~gzip_stream_body();

    std::uint64_t offset = 0;
    std::uint64_t remaining = 0;
    std::shared_ptr<gzip_stream> compressor;
    std::vector<char> slice;
    std::string compressed;
    std::string framed;

private:
    std::size_t *running_;
};

// What goes after the head: nothing more, a file from disk, or a file compressed as it goes.
using body_after_head = std::variant<std::monostate, file_body, gzip_stream_body>;

// Sends the body held in `body` (which the owner keeps until body_sent, or until it goes).
void send_body(std::shared_ptr<body_owner> owner, body_after_head &body);
