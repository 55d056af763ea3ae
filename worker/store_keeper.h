#pragma once
// A store of the program folder's database, as the worker asks it: every question runs on a lane
// of the store's own (worker/background_lane.h), so that a file held by the window or another
// worker (the busy timeout), a slow disk, or a long copy never holds up the serving. What follows
// each answer runs back on the event loop. The store is opened at the first question, again after
// it could not be, and again when the file at its path is no longer the one it opened (deleted or
// replaced under it).
#include "common/program_database.h"
#include "worker/background_lane.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

template <typename Store> class store_keeper {
public:
    // Runs on the keeper's thread with the open store, or with nullptr and why it could not be
    // opened; returns what then runs on the event loop. A question that throws is asked again as
    // of a store that could not be read.
    using question = std::function<std::function<void()>(Store *store, const store_failure &unopened)>;
    using opener = std::function<store_result<std::unique_ptr<Store>>()>;

    store_keeper(boost::asio::io_context &io, std::filesystem::path file, opener open)
        : file_(std::move(file)), open_(std::move(open)), lane_(io)
    {
    }

    void ask(question asked)
    {
        auto shared = std::make_shared<question>(std::move(asked));
        lane_.post([this, shared] { return (*shared)(opened(), unopened_); },
                   [shared](const std::string &what) { return (*shared)(nullptr, store_failure{store_failure::kind::other, what}); });
    }

private:
    // On the lane's thread only.
    Store *opened()
    {
        // What is acknowledged must be in the file everyone reads.
        if (store_ && identity_of(file_) != opened_)
            store_.reset();
        if (!store_) {
            store_result<std::unique_ptr<Store>> made = open_();
            if (auto *store = std::get_if<std::unique_ptr<Store>>(&made)) {
                store_ = std::move(*store);
                opened_ = identity_of(file_);
            } else {
                unopened_ = std::get<store_failure>(made);
            }
        }
        return store_.get();
    }

    std::filesystem::path file_;
    opener open_;
    std::unique_ptr<Store> store_;
    std::optional<file_identity> opened_;
    store_failure unopened_;
    // Last: its thread ends before anything above goes.
    background_lane lane_;
};
