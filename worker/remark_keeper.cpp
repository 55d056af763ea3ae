#include "worker/remark_keeper.h"

#include <boost/asio/post.hpp>

remark_keeper::remark_keeper(boost::asio::io_context &io, std::filesystem::path file) : io_(io), file_(std::move(file)) {}

remark_keeper::~remark_keeper()
{
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable())
        thread_.join();
}

void remark_keeper::ask(question asked)
{
    {
        std::lock_guard lock(mutex_);
        waiting_.push_back(std::move(asked));
        if (!thread_.joinable())
            thread_ = std::thread([this] { run(); });
    }
    wake_.notify_one();
}

void remark_keeper::run()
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
        // Opened at the first question, and again after a failure: a file put right meanwhile
        // (space freed, a damaged file moved away) works from then on. A file deleted or replaced
        // under it is let go: what is acknowledged must be in the file everyone reads.
        if (store_ && !store_->still_at_its_path())
            store_.reset();
        if (!store_) {
            store_result<std::unique_ptr<remark_store>> opened = remark_store::open(file_);
            if (auto *store = std::get_if<std::unique_ptr<remark_store>>(&opened))
                store_ = std::move(*store);
            else
                unopened_ = std::get<store_failure>(opened);
        }
        std::function<void()> then = asked(store_.get(), unopened_);
        if (then)
            boost::asio::post(io_, std::move(then));
    }
}
