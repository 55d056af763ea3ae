#include "worker/folder_watch.h"

#include "common/program_folder.h"

#include <utility> // Boost 1.74 Asio uses std::exchange without including it

#include <boost/asio.hpp>

#include <array>
#include <memory>
#include <system_error>

#ifdef __linux__
#include <sys/inotify.h>
#include <unistd.h>

#include <unordered_map>
#endif

namespace asio = boost::asio;
namespace fs = std::filesystem;


// After a batch, notifications gather in the system's queue for a moment before the next read:
// an export of thousands of files costs a few reads, not one wake-up per file. (A queue that
// overflows meanwhile still reads as a change.)
constexpr auto GATHER = std::chrono::milliseconds(50);

#ifdef __linux__

// A file written counts once it is closed: every write of it would wake the worker for nothing.
constexpr std::uint32_t CHANGES = IN_CREATE | IN_DELETE | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO
    | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;

struct watched_tree {
    asio::posix::stream_descriptor notifications;
    std::unordered_map<int, fs::path> folders; // watch descriptor -> folder
    // The folder above, watched only for the served folder's name appearing in it: an export that
    // deletes the folder and makes it again is followed.
    int parent_wd = -1;
    std::string root_name;
    fs::path root;
    std::function<void(const folder_change &)> changed;
    alignas(inotify_event) std::array<char, 64 * 1024> buffer{};
    asio::steady_timer pause;
    bool stopped = false;

    watched_tree(asio::io_context &io, int fd, fs::path watched, std::function<void(const folder_change &)> on_change)
        : notifications(io, fd), root(std::move(watched)), changed(std::move(on_change)), pause(io)
    {
    }
};

static void watch_one(watched_tree &watch, const fs::path &folder)
{
    const int wd = inotify_add_watch(watch.notifications.native_handle(), folder.c_str(),
                                     CHANGES | IN_ONLYDIR | IN_DONT_FOLLOW | IN_EXCL_UNLINK);
    if (wd >= 0)
        watch.folders[wd] = folder;
}

// Entries looked at in one turn of the event loop while a tree is taken into the watch.
constexpr int ENTRIES_PER_TURN = 256;

// The folders below a folder taken into the watch, a slice per turn of the event loop: a tree of
// a hundred thousand files holds no request up while it is walked.
struct tree_walk {
    std::shared_ptr<watched_tree> watch;
    std::shared_ptr<fs::recursive_directory_iterator> at;

    void operator()() const
    {
        if (watch->stopped)
            return;
        const fs::recursive_directory_iterator end;
        std::error_code ec;
        for (int i = 0; i < ENTRIES_PER_TURN && !ec && *at != end; ++i, at->increment(ec)) {
            std::error_code type_ec;
            if ((*at)->is_directory(type_ec) && !(*at)->is_symlink(type_ec))
                watch_one(*watch, (*at)->path());
        }
        if (!ec && *at != end)
            asio::post(watch->notifications.get_executor(), *this);
    }
};

// A folder and every folder below it, without following links out of the tree: the folder at once,
// the rest as it is walked.
static void watch_tree(const std::shared_ptr<watched_tree> &watch, const fs::path &top)
{
    watch_one(*watch, top);
    std::error_code ec;
    auto at = std::make_shared<fs::recursive_directory_iterator>(top, fs::directory_options::skip_permission_denied, ec);
    if (!ec)
        asio::post(watch->notifications.get_executor(), tree_walk{watch, std::move(at)});
}

static void read_after_a_moment(std::shared_ptr<watched_tree> watch);

static void read_notifications(std::shared_ptr<watched_tree> watch)
{
    watch->notifications.async_read_some(
        asio::buffer(watch->buffer), [watch](const boost::system::error_code &ec, std::size_t size) {
            if (watch->stopped)
                return;
            if (ec) {
                // The descriptor failed: say so once, the caller reloads pages rather than miss one.
                watch->changed(folder_change{{}, true});
                return;
            }
            folder_change change;
            for (std::size_t at = 0; at + sizeof(inotify_event) <= size;) {
                const auto *event = reinterpret_cast<const inotify_event *>(watch->buffer.data() + at);
                at += sizeof(inotify_event) + event->len;
                if (event->wd == watch->parent_wd && event->wd != -1) {
                    if (event->mask & IN_IGNORED)
                        watch->parent_wd = -1;
                    else if (event->len > 0 && watch->root_name == event->name)
                        change.everything = true;
                    continue;
                }
                if (event->mask & IN_Q_OVERFLOW)
                    change.everything = true;
                if (event->mask & IN_IGNORED) {
                    watch->folders.erase(event->wd);
                    continue;
                }
                const auto folder = watch->folders.find(event->wd);
                if (folder == watch->folders.end())
                    continue;
                const fs::path named = event->len > 0 ? folder->second / event->name : folder->second;
                change.paths.push_back(path_to_utf8(named.lexically_relative(watch->root).generic_string()));
                // A folder that appears (made, or moved in) is watched with all it holds.
                if ((event->mask & IN_ISDIR) && (event->mask & (IN_CREATE | IN_MOVED_TO)) && event->len > 0)
                    watch_tree(watch, named);
            }
            if (change.everything || !change.paths.empty())
                watch->changed(change);
            read_after_a_moment(watch);
        });
}

#elif defined(_WIN32)

constexpr DWORD CHANGES = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME
    | FILE_NOTIFY_CHANGE_SIZE | FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_CREATION;

struct watched_tree {
    asio::windows::stream_handle folder; // registered with the io_context's completion port
    std::function<void(const folder_change &)> changed;
    alignas(DWORD) std::array<char, 64 * 1024> buffer{};
    asio::steady_timer pause;
    bool stopped = false;

    watched_tree(asio::io_context &io, HANDLE handle, std::function<void(const folder_change &)> on_change)
        : folder(io, handle), changed(std::move(on_change)), pause(io)
    {
    }
};

static void read_after_a_moment(std::shared_ptr<watched_tree> watch);

// The names in a buffer of FILE_NOTIFY_INFORMATION records, relative to the watched folder.
static folder_change changes_in(const char *buffer, std::size_t size)
{
    folder_change change;
    for (std::size_t at = 0; at + sizeof(FILE_NOTIFY_INFORMATION) <= size;) {
        const auto *record = reinterpret_cast<const FILE_NOTIFY_INFORMATION *>(buffer + at);
        const std::wstring name(record->FileName, record->FileNameLength / sizeof(WCHAR));
        change.paths.push_back(path_to_utf8(fs::path(name).generic_wstring()));
        if (record->NextEntryOffset == 0)
            break;
        at += record->NextEntryOffset;
    }
    return change;
}

static void read_notifications(std::shared_ptr<watched_tree> watch)
{
    asio::windows::overlapped_ptr pending(watch->folder.get_executor(),
                                          [watch](const boost::system::error_code &ec, std::size_t size) {
                                              if (watch->stopped)
                                                  return;
                                              // No bytes or an overflow: changes were lost, which
                                              // still means a change, of anything.
                                              watch->changed(ec || size == 0 ? folder_change{{}, true}
                                                                            : changes_in(watch->buffer.data(), size));
                                              if (!ec || ec.value() == ERROR_NOTIFY_ENUM_DIR)
                                                  read_after_a_moment(watch);
                                          });
    const BOOL started = ReadDirectoryChangesW(watch->folder.native_handle(), watch->buffer.data(),
                                               DWORD(watch->buffer.size()), TRUE, CHANGES, nullptr,
                                               pending.get(), nullptr);
    const DWORD error = GetLastError();
    if (!started && error != ERROR_IO_PENDING) {
        // Completed with an error at once; the handler reports it and does not ask again.
        pending.complete(boost::system::error_code(int(error), boost::system::system_category()), 0);
        return;
    }
    pending.release();
}

#endif

#if defined(__linux__) || defined(_WIN32)
static void read_after_a_moment(std::shared_ptr<watched_tree> watch)
{
    watch->pause.expires_after(GATHER);
    watch->pause.async_wait([watch](const boost::system::error_code &ec) {
        if (!ec && !watch->stopped)
            read_notifications(watch);
    });
}
#endif


bool folder_watch::start(asio::io_context &io, const fs::path &root, std::function<void(const folder_change &)> changed)
{
    stop();
#ifdef __linux__
    const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0)
        return false;
    state_ = std::make_shared<watched_tree>(io, fd, root, std::move(changed));
    watch_tree(state_, root);
    if (state_->folders.empty()) {
        state_.reset();
        return false;
    }
    if (root.has_parent_path() && root.parent_path() != root) {
        state_->root_name = root.filename().string();
        state_->parent_wd = inotify_add_watch(fd, root.parent_path().c_str(), IN_CREATE | IN_MOVED_TO | IN_ONLYDIR);
    }
    read_notifications(state_);
    return true;
#elif defined(_WIN32)
    HANDLE handle = CreateFileW(root.c_str(), FILE_LIST_DIRECTORY,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return false;
    state_ = std::make_shared<watched_tree>(io, handle, std::move(changed));
    read_notifications(state_);
    return true;
#else
    (void)io;
    (void)root;
    (void)changed;
    return false;
#endif
}

void folder_watch::stop()
{
#if defined(__linux__) || defined(_WIN32)
    if (!state_)
        return;
    state_->stopped = true;
    state_->pause.cancel();
    boost::system::error_code ignored;
#ifdef __linux__
    state_->notifications.close(ignored); // ends every watch with it
#else
    state_->folder.close(ignored);
#endif
    state_.reset();
#endif
}
