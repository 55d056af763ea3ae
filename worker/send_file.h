#pragma once
// Sending part of an open file on a connection: the one thing about a file download that differs
// between systems. Linux hands it to the kernel (sendfile: from the page cache to the socket with
// no copy through this process); elsewhere it is read and written a chunk at a time.
#include "worker/below_root.h"
#include "worker/connection_socket.h"

#include <cstdint>
#include <functional>
#include <vector>

using part_sent = std::function<void(const boost::system::error_code &ec, std::size_t sent)>;

enum class file_sending {
    // Read into the worker a piece at a time and written: the socket holds copies, so a check of
    // the file after the last read vouches for every byte, and nothing waits for the client.
    copy,
    // (Linux) the file's own pages handed to the socket, which reads them as it sends, maybe
    // long after: quicker for a large file, but its last byte must wait until the client has
    // received every byte before it.
    lend,
};
// How the body of a file of `length` bytes goes: lent only where the system can and the file is
// large enough for the copies to cost more than the wait. The pages and scripts of an export go
// as copies.
file_sending sending_for(std::uint64_t length);

// Lends the socket up to `count` bytes of `file` from `offset` once it takes them (where the system
// cannot lend, reads and writes them), then calls `done`
// (through the event loop, so that other clients get their turn) with how many went. A file that
// ends before `offset + count` is an error. `scratch` is the caller's, kept until `done`.
void send_file_part(connection_socket &socket, native_file file, std::uint64_t offset, std::size_t count,
                    std::vector<char> &scratch, part_sent done);

// True when the client has closed its side of the connection (it hung up); a client that sent
// more (a pipelined request) or nothing yet is still there. Reads nothing.
bool peer_has_left(connection_socket &socket);

// Bytes given to the socket that the client has not yet received. Linux's sendfile hands the
// socket the file's own pages, so what is queued there still changes with the file.
std::size_t bytes_not_yet_received(connection_socket &socket);
