#pragma once
// The socket of one client connection. The io_context's own executor rather than the type-erased
// default: no allocation or virtual call for every operation a connection starts.
#include <utility> // Boost 1.74 Asio uses std::exchange without including it

#include <boost/asio/basic_stream_socket.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

using connection_executor = boost::asio::io_context::executor_type;
using connection_socket = boost::asio::basic_stream_socket<boost::asio::ip::tcp, connection_executor>;
