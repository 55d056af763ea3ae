/*
 * Request lines and notes gather in order in one buffer, which goes out whole when the 20 ms timer
 * fires or a request line brings it to 64 KiB.
 */
#include "worker/request_log.h"

#include "common/worker_protocol.h"

#include <chrono>
#include <cstdio>

namespace {

constexpr auto LOG_DELAY = std::chrono::milliseconds(20);
constexpr std::size_t LOG_BUFFER_LIMIT = 64 * 1024;

} // namespace

void request_log::write(std::string_view client, std::string_view user, std::string_view request_line, unsigned status,
                        std::optional<std::uint64_t> bytes)
{
    const std::time_t now = std::time(nullptr);
    if (now != made_) {
        made_ = now;
        when_ = log_time_text(now);
    }
    // Only a line that finds the buffer empty arms the timer, so later ones join that flush
    // instead of postponing it.
    if (waiting_.empty()) {
        timer_.expires_after(LOG_DELAY);
        timer_.async_wait([this](const boost::system::error_code &) { flush(); });
    }
    waiting_ += request_log_line(client, user, when_, request_line, status, bytes);
    if (waiting_.size() >= LOG_BUFFER_LIMIT)
        flush();
}

void request_log::note(std::string_view text)
{
    if (waiting_.empty()) {
        timer_.expires_after(LOG_DELAY);
        timer_.async_wait([this](const boost::system::error_code &) { flush(); });
    }
    waiting_.append("plorin: ").append(text).append("\n");
}

void request_log::flush()
{
    if (waiting_.empty())
        return;
    to_.write(std::move(waiting_));
    // A moved-from string has unspecified content, and the next line arms the timer only if it
    // finds this one empty.
    waiting_.clear();
}
