#pragma once
// A store of the program folder's database, as the worker asks it: every question runs on a thread
// of the store's own, so that a file held by the window or another worker (the busy timeout), a
// slow disk, or a long copy never holds up the serving. What follows each answer runs back on the
// event loop. The store is opened at the first question, again after it could not be, and again
// when the file at its path is no longer the one it opened (deleted or replaced under it).
#include "common/program_database.h"

#include <utility> // Boost 1.74 Asio uses std::exchange without including it

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

template <typename Store> class store_keeper {
public:
    // Runs on the keeper's thread with the open store, or with nullptr and why it could not be
    // opened; returns what then runs on the event loop.
    using question = std::function<std::function<void()>(Store *store, const store_failure &unopened)>;
    using opener = std::function<store_result<std::unique_ptr<Store>>()>;

    store_keeper(boost::asio::io_context &io, std::filesystem::path file, opener open)
        : io_(io), file_(std::move(file)), open_(std::move(open))
    {
    }
    ~store_keeper()
    {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_one();
        if (thread_.joinable())
            thread_.join();
    }
    store_keeper(const store_keeper &) = delete;
    store_keeper &operator=(const store_keeper &) = delete;

    void ask(question asked)
    {
        {
            std::lock_guard lock(mutex_);
            waiting_.push_back(std::move(asked));
            if (!thread_.joinable())
                thread_ = std::thread([this] { run(); });
        }
        wake_.notify_one();
    }

private:
    void run()
    {
        for (;;) {
            question asked;
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [this] { return stopping_ || !waiting_.empty(); });
                if (stopping_)
                    return;
                asked = std::move(waiting_.front());
                waiting_.pop_front();
            }
            // What is acknowledged must be in the file everyone reads.
            if (store_ && identity_of(file_) != opened_)
                store_.reset();
            if (!store_) {
                store_result<std::unique_ptr<Store>> opened = open_();
                if (auto *store = std::get_if<std::unique_ptr<Store>>(&opened)) {
                    store_ = std::move(*store);
                    opened_ = identity_of(file_);
                } else {
                    unopened_ = std::get<store_failure>(opened);
                }
            }
            std::function<void()> then = asked(store_.get(), unopened_);
            if (then)
                boost::asio::post(io_, std::move(then));
        }
    }

    boost::asio::io_context &io_;
    std::filesystem::path file_;
    opener open_;
    std::unique_ptr<Store> store_;
    std::optional<file_identity> opened_;
    store_failure unopened_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<question> waiting_;
    bool stopping_ = false;
    std::thread thread_;
};
