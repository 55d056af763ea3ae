#pragma once
// The worker's side of the remark database: every question to it runs on a thread of its own, so
// that a file held by the window or another worker (the busy timeout), or a slow disk, never holds
// up the serving. What follows each answer runs back on the event loop.
#include "common/remark_store.h"

#include <boost/asio/io_context.hpp>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

class remark_keeper {
public:
    // Runs on the keeper's thread with the open database, or with nullptr and why it could not be
    // opened; returns what then runs on the event loop.
    using question = std::function<std::function<void()>(remark_store *store, const store_failure &unopened)>;

    // `file`: the database, made when it is asked for first.
    remark_keeper(boost::asio::io_context &io, std::filesystem::path file);
    ~remark_keeper();
    remark_keeper(const remark_keeper &) = delete;
    remark_keeper &operator=(const remark_keeper &) = delete;

    void ask(question asked);

private:
    void run();

    boost::asio::io_context &io_;
    std::filesystem::path file_;
    std::unique_ptr<remark_store> store_;
    store_failure unopened_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<question> waiting_;
    bool stopping_ = false;
    std::thread thread_;
};
