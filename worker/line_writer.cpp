#include "worker/line_writer.h"

#include <utility> // Boost 1.74 Asio uses std::exchange without including it

#include <boost/asio/io_context.hpp>

#include <deque>

#ifdef _WIN32
#include <condition_variable>
#include <mutex>
#include <thread>
#else
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/write.hpp>

#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

// Far more than a window that reads would ever leave waiting.
constexpr std::size_t MOST_WAITING_BYTES = 256 * 1024;

// Keeps the newest text within the bound; with `front_in_use`, the first piece is being written
// and stays.
void queue_up(std::deque<std::string> &waiting, std::size_t &bytes, std::string text, bool front_in_use = false)
{
    bytes += text.size();
    waiting.push_back(std::move(text));
    const std::size_t keep = front_in_use ? 1 : 0;
    while (bytes > MOST_WAITING_BYTES && waiting.size() > keep + 1) {
        const auto oldest = waiting.begin() + std::ptrdiff_t(keep);
        bytes -= oldest->size();
        waiting.erase(oldest);
    }
}

} // namespace

#ifdef _WIN32

struct line_writer::queue {
    std::FILE *to = nullptr;
    std::mutex mutex;
    std::condition_variable waiting_for_text;
    std::deque<std::string> waiting;
    std::size_t bytes = 0;
    bool stopping = false;
    bool started = false;

    static void write_out(std::shared_ptr<queue> q)
    {
        std::unique_lock lock(q->mutex);
        for (;;) {
            q->waiting_for_text.wait(lock, [&] { return q->stopping || !q->waiting.empty(); });
            if (q->stopping)
                return;
            std::string text = std::move(q->waiting.front());
            q->waiting.pop_front();
            q->bytes -= text.size();
            lock.unlock();
            std::fwrite(text.data(), 1, text.size(), q->to);
            // The C runtime buffers a pipe: the window would get the text in lumps.
            std::fflush(q->to);
            lock.lock();
        }
    }
};

line_writer::line_writer(boost::asio::io_context &, std::FILE *to) : queue_(std::make_shared<queue>())
{
    queue_->to = to;
}

line_writer::~line_writer()
{
    {
        std::lock_guard lock(queue_->mutex);
        queue_->stopping = true;
    }
    queue_->waiting_for_text.notify_one();
}

void line_writer::write(std::string text)
{
    {
        std::lock_guard lock(queue_->mutex);
        queue_up(queue_->waiting, queue_->bytes, std::move(text));
        if (!queue_->started) {
            queue_->started = true;
            std::thread(queue::write_out, queue_).detach();
        }
    }
    queue_->waiting_for_text.notify_one();
}

#else

struct line_writer::queue {
    std::FILE *to = nullptr;
    // Set where the output is a pipe or a socket, which a reader can leave full.
    std::unique_ptr<boost::asio::posix::stream_descriptor> pipe;
    std::deque<std::string> waiting;
    std::size_t bytes = 0;
    bool writing = false;

    // Writes what waits, a piece as the pipe takes it, through the event loop.
    static void write_out(std::shared_ptr<queue> q)
    {
        if (q->waiting.empty()) {
            q->writing = false;
            return;
        }
        q->writing = true;
        boost::asio::async_write(*q->pipe, boost::asio::buffer(q->waiting.front()),
                                 [q](const boost::system::error_code &ec, std::size_t) {
                                     if (ec) {
                                         q->writing = false; // the window is gone
                                         return;
                                     }
                                     q->bytes -= q->waiting.front().size();
                                     q->waiting.pop_front();
                                     write_out(q);
                                 });
    }
};

line_writer::line_writer(boost::asio::io_context &io, std::FILE *to) : queue_(std::make_shared<queue>())
{
    queue_->to = to;
    struct stat facts {};
    const int fd = ::fileno(to);
    if (::fstat(fd, &facts) == 0 && (S_ISFIFO(facts.st_mode) || S_ISSOCK(facts.st_mode))) {
        const int own = ::dup(fd);
        if (own >= 0) {
            std::fflush(to);
            queue_->pipe = std::make_unique<boost::asio::posix::stream_descriptor>(io, own);
        }
    }
}

line_writer::~line_writer()
{
    if (queue_->pipe) {
        boost::system::error_code ignored;
        queue_->pipe->cancel(ignored);
    }
}

void line_writer::write(std::string text)
{
    queue &q = *queue_;
    if (!q.pipe) {
        // A terminal or a file takes what it is given.
        std::fwrite(text.data(), 1, text.size(), q.to);
        std::fflush(q.to);
        return;
    }
    if (!q.writing && q.waiting.empty()) {
        // Most of the time the pipe takes it all at once, with no queue.
        boost::system::error_code ec;
        q.pipe->non_blocking(true, ec);
        const std::size_t sent = ec ? 0 : q.pipe->write_some(boost::asio::buffer(text), ec);
        if (!ec && sent == text.size())
            return;
        if (ec && ec != boost::asio::error::would_block && ec != boost::asio::error::try_again)
            return; // the window is gone
        text.erase(0, sent);
    }
    queue_up(q.waiting, q.bytes, std::move(text), q.writing);
    if (!q.writing)
        queue::write_out(queue_);
}

#endif
