/*
 * Finds this computer's outgoing IPv4 address by connecting a UDP socket and reading back the
 * local end the system chose for that route. One error code runs through open, connect and
 * local_endpoint, so the first failure skips the later steps and leaves "localhost".
 */
#include "servers/lan_address.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <iostream>

namespace {
// A well-known public name server; connecting a UDP socket to it sends nothing.
constexpr const char *PROBE_ADDRESS = "223.5.5.5";
constexpr unsigned short PROBE_PORT = 80;
} // namespace

std::string get_computers_ip()
{
    namespace asio = boost::asio;
    std::string address = "localhost";
    asio::io_context io;
    asio::ip::udp::socket probe(io);
    boost::system::error_code ec;
    probe.open(asio::ip::udp::v4(), ec);
    if (!ec)
        probe.connect({asio::ip::make_address_v4(PROBE_ADDRESS), PROBE_PORT}, ec);
    asio::ip::udp::endpoint local;
    if (!ec)
        local = probe.local_endpoint(ec);
    if (!ec)
        address = local.address().to_string();
    // A separate code, so that closing cannot overwrite the error printed below.
    boost::system::error_code close_ec;
    probe.close(close_ec);
    if (ec)
        std::cout << ec.message() << std::endl;
    return address;
}
