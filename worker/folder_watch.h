#pragma once
// Noticing that anything in the served folder's tree changed (a file written, created, renamed or
// removed) through the system's own notification: inotify on Linux, ReadDirectoryChangesW on
// Windows. No scanning: a quiet folder costs nothing, whatever its size.
#include <filesystem>
#include <functional>
#include <memory>

namespace boost::asio {
class io_context;
}

struct watch_state;

class folder_watch {
public:
    folder_watch() = default;
    folder_watch(const folder_watch &) = delete;
    folder_watch &operator=(const folder_watch &) = delete;
    ~folder_watch() { stop(); }

    // Starts watching `root` and everything below it; `changed` runs on the io_context's thread
    // after each batch of notifications (an export writes hundreds of files: the caller waits
    // for quiet). Reading a file is not a change. False when the system would not watch it.
    bool start(boost::asio::io_context &io, const std::filesystem::path &root, std::function<void()> changed);

    // Stops watching; no more calls of `changed` after this.
    void stop();

private:
    std::shared_ptr<watch_state> state_;
};
