#pragma once
// Which version of the served folder visitors see now, as the Unix time of its newest change: a
// private server tells the window, which compares it with each person's last visit. Worked out by
// walking the tree once, a slice per turn of the event loop so that no request waits behind it,
// and from then on kept from the folder watch's own notices of changes.
#include <boost/asio/io_context.hpp>

#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

class folder_version {
public:
    explicit folder_version(boost::asio::io_context &io) : io_(io) {}
    folder_version(const folder_version &) = delete;
    folder_version &operator=(const folder_version &) = delete;
    ~folder_version();

    // Walks `root` afresh (bounded in entries and in time); `known` runs once the version is known.
    void find(const std::filesystem::path &root, std::function<void(std::time_t)> known);
    // Something in the folder changed at `when`: that is the newest version from now on.
    void changed(std::time_t when);
    // The version; nothing before the first walk has ended.
    std::optional<std::time_t> current() const;

    struct walk;

private:
    boost::asio::io_context &io_;
    std::shared_ptr<walk> walking_;
    std::optional<std::time_t> version_;
    std::time_t latest_change_ = 0;
};
