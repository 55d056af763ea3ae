#pragma once
// How a worker's listening socket is bound, shared with the probe that predicts whether a worker
// could bind a port, so that both always agree.
#include <boost/asio/ip/tcp.hpp>

#ifdef _WIN32
#include <winsock2.h>
#endif

// Set between open() and bind(). A port that another program listens on must still fail, but the
// closed connections of a worker that just ended (TIME_WAIT) must not hold the port for a minute.
inline void set_listen_options(boost::asio::ip::tcp::acceptor &acceptor, boost::system::error_code &ec)
{
#ifdef _WIN32
    // SO_REUSEADDR on Windows would let another program take a port in use; exclusive use is the
    // opposite, and no other program can take the port from under the worker.
    const BOOL on = TRUE;
    if (::setsockopt(acceptor.native_handle(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                     reinterpret_cast<const char *>(&on), sizeof on) != 0)
        ec.assign(::WSAGetLastError(), boost::system::system_category());
#else
    // Elsewhere SO_REUSEADDR still refuses a port that a live listener holds.
    acceptor.set_option(boost::asio::socket_base::reuse_address(true), ec);
#endif
}
