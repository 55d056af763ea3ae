#include "worker/line_writer.h"

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>

namespace {

// Far more than a window that reads would ever leave waiting.
constexpr std::size_t MOST_WAITING_BYTES = 256 * 1024;

} // namespace

struct line_writer::queue {
    std::FILE *to = nullptr;
    std::mutex mutex;
    std::condition_variable waiting;
    std::deque<std::string> lines;
    std::size_t bytes = 0;
    bool stopping = false;
    bool writing = false; // the thread has been started

    static void write_out(std::shared_ptr<queue> q)
    {
        std::unique_lock lock(q->mutex);
        for (;;) {
            q->waiting.wait(lock, [&] { return q->stopping || !q->lines.empty(); });
            if (q->stopping)
                return;
            std::string line = std::move(q->lines.front());
            q->lines.pop_front();
            q->bytes -= line.size();
            lock.unlock();
            std::fwrite(line.data(), 1, line.size(), q->to);
            // The Windows C runtime buffers a pipe: the window would get the text in lumps.
            std::fflush(q->to);
            lock.lock();
        }
    }
};

line_writer::line_writer(std::FILE *to) : queue_(std::make_shared<queue>())
{
    queue_->to = to;
}

line_writer::~line_writer()
{
    {
        std::lock_guard lock(queue_->mutex);
        queue_->stopping = true;
    }
    queue_->waiting.notify_one();
}

void line_writer::write(std::string line)
{
    {
        std::lock_guard lock(queue_->mutex);
        queue_->bytes += line.size();
        queue_->lines.push_back(std::move(line));
        while (queue_->bytes > MOST_WAITING_BYTES && queue_->lines.size() > 1) {
            queue_->bytes -= queue_->lines.front().size();
            queue_->lines.pop_front();
        }
        if (!queue_->writing) {
            queue_->writing = true;
            std::thread(queue::write_out, queue_).detach();
        }
    }
    queue_->waiting.notify_one();
}
