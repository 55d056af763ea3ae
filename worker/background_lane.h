#pragma once
// Work the event loop hands off to a thread of its own: reading and hashing an export's files,
// asking the program folder's database. Jobs run one at a time in the order they came; what each
// returns then runs back on the event loop. A job that throws (text from an export that no answer
// can hold) is given its `failed` instead, so that the thread, and the worker, go on.
#include <utility> // Boost 1.74 Asio uses std::exchange without including it

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

class background_lane {
public:
    // Runs on the lane's thread; returns what then runs on the event loop (or nothing).
    using job = std::function<std::function<void()>()>;
    // What runs instead of a job that threw, with what it threw.
    using on_throw = std::function<std::function<void()>(const std::string &what)>;

    explicit background_lane(boost::asio::io_context &io) : io_(io) {}
    ~background_lane()
    {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_one();
        if (thread_.joinable())
            thread_.join();
    }
    background_lane(const background_lane &) = delete;
    background_lane &operator=(const background_lane &) = delete;

    void post(job work, on_throw failed = {})
    {
        {
            std::lock_guard lock(mutex_);
            waiting_.push_back({std::move(work), std::move(failed)});
            if (!thread_.joinable())
                thread_ = std::thread([this] { run(); });
        }
        wake_.notify_one();
    }

private:
    struct entry {
        job work;
        on_throw failed;
    };

    static std::function<void()> carried_out(const entry &next)
    {
        try {
            return next.work();
        } catch (const std::exception &e) {
            if (!next.failed)
                return {};
            try {
                return next.failed(e.what());
            } catch (const std::exception &) {
                return {};
            }
        }
    }

    void run()
    {
        for (;;) {
            entry next;
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [this] { return stopping_ || !waiting_.empty(); });
                if (stopping_)
                    return;
                next = std::move(waiting_.front());
                waiting_.pop_front();
            }
            if (std::function<void()> then = carried_out(next))
                boost::asio::post(io_, std::move(then));
        }
    }

    boost::asio::io_context &io_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<entry> waiting_;
    bool stopping_ = false;
    std::thread thread_;
};
