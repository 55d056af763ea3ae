#pragma once
// Noticing that anything in the served folder's tree changed (a file written, created, renamed or
// removed) through the system's own notification: inotify on Linux, ReadDirectoryChangesW on
// Windows. No scanning: a quiet folder costs nothing, whatever its size.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace boost::asio {
class io_context;
}

struct watched_tree;

// What one batch of notifications names: paths relative to the watched folder, in UTF-8 with
// forward slashes (a folder stands for everything below it), or, when the system lost track
// (its queue overflowed, the watch failed), everything.
struct folder_change {
    std::vector<std::string> paths;
    bool everything = false;
};

class folder_watch {
public:
    folder_watch() = default;
    folder_watch(const folder_watch &) = delete;
    folder_watch &operator=(const folder_watch &) = delete;
    ~folder_watch() { stop(); }

    // Starts watching `root` and everything below it; `changed` runs on the io_context's thread
    // after each batch of notifications with what they name (an export writes hundreds of files:
    // the caller waits for quiet). Reading a file is not a change. False when the system would not
    // watch it.
    bool start(boost::asio::io_context &io, const std::filesystem::path &root,
               std::function<void(const folder_change &)> changed);

    // Stops watching; no more calls of `changed` after this.
    void stop();

private:
    std::shared_ptr<watched_tree> state_;
};
