#pragma once
// The worker's request log on standard error, which the window reads to show who has been
// looking. Lines wait a moment and go out together: one client's quick requests cost one write
// between them, not one each; and they go through a line_writer, so that a window that stops
// reading holds up no request.
#include "worker/line_writer.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

class request_log {
public:
    explicit request_log(boost::asio::io_context &io) : timer_(io), to_(io, stderr) {}

    // Bytes not known when the reply begins (a stream) are logged as "-"; `user` is the invited
    // person a private server let in, or empty.
    void write(std::string_view client, std::string_view user, std::string_view request_line, unsigned status,
               std::optional<std::uint64_t> bytes);
    // A line of the worker's own about something it left out, in the log's order.
    void note(std::string_view text);
    void flush();

private:
    boost::asio::steady_timer timer_;
    line_writer to_;
    std::string waiting_;
    // The time as the log writes it, remade at most once a second.
    std::time_t made_ = 0;
    std::string when_;
};
