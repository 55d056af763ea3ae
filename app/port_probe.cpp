/*
 * Answers by binding a throwaway socket, so another program may still take the port afterwards.
 */
#include "app/port_probe.h"

#include "common/listen_options.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

bool port_is_free(int port)
{
    namespace asio = boost::asio;
    // 65536 would wrap to 0, which binds any free port.
    if (port < 1 || port > 65535)
        return false;
    asio::io_context io;
    asio::ip::tcp::acceptor probe(io);
    boost::system::error_code ec;
    // Bound the way a worker binds, so the answer is the worker's.
    probe.open(asio::ip::tcp::v4(), ec);
    if (!ec)
        set_listen_options(probe, ec);
    if (!ec)
        probe.bind({asio::ip::address_v4::any(), static_cast<unsigned short>(port)}, ec);
    // Kept apart so closing cannot overwrite the bind's result.
    boost::system::error_code ignored;
    probe.close(ignored);
    return !ec;
}
