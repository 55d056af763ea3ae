#pragma once
// When the export that visitors see now was made, as the Unix time of the folder's newest change
// (the kept versions are numbered by the store; this is a time): a private server tells the
// window, which compares it with each person's last visit, and a remark records it. Worked out by
// walking the tree once, a slice per turn of the event loop so that no request waits behind it,
// and from then on moved on by each export whose bytes changed.
#include <boost/asio/io_context.hpp>

#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

class export_time {
public:
    explicit export_time(boost::asio::io_context &io) : io_(io) {}
    export_time(const export_time &) = delete;
    export_time &operator=(const export_time &) = delete;
    ~export_time();

    // Walks `root` afresh (bounded in entries and in time); `known` runs once the time is known.
    void find(const std::filesystem::path &root, std::function<void(std::time_t)> known);
    // An export whose bytes changed settled at `when`: that is the export's time from now on.
    void changed(std::time_t when);
    // The time; nothing before the first walk has ended.
    std::optional<std::time_t> current() const;

    struct walk;

private:
    boost::asio::io_context &io_;
    std::shared_ptr<walk> walking_;
    std::optional<std::time_t> version_;
    std::time_t latest_change_ = 0;
};
