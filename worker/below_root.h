#pragma once
// Opening what a request names, never anything outside the served folder, whatever links,
// junctions or ".." the path holds.
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "worker/listing_page.h"

#ifdef _WIN32
using native_file = void *; // a HANDLE
inline native_file const NO_FILE = reinterpret_cast<native_file>(static_cast<std::intptr_t>(-1));
#else
using native_file = int;
inline constexpr native_file NO_FILE = -1;
#endif

struct entry_facts {
    bool is_folder = false;
    bool is_regular = false;
    std::uint64_t size = 0;
    std::time_t modified = 0;
    // Changes whenever the content may have: the modification and change times, finer than seconds.
    // Its validators go by this, so a file put back with an older modification time still gets new ones.
    std::int64_t change_stamp = 0;
    // The modification time, finer than seconds: moved by every write, truncation or growth of the
    // open file, and not when only its names change (a rename over it, a link taken away).
    std::int64_t content_stamp = 0;
    // When it was last written to, in nanoseconds since 1970 (the later of the modification and
    // change times where there are both). A write sets it as it begins, not as it ends.
    std::int64_t written_ns = 0;
};

void close_native_file(native_file file);

// An open file that closes itself.
class open_file {
public:
    open_file() = default;
    explicit open_file(native_file file) : file_(file) {}
    open_file(open_file &&other) noexcept : file_(other.release()) {}
    open_file &operator=(open_file &&other) noexcept
    {
        if (this != &other) {
            close_native_file(file_);
            file_ = other.release();
        }
        return *this;
    }
    ~open_file() { close_native_file(file_); }

    native_file get() const { return file_; }
    bool is_open() const { return file_ != NO_FILE; }
    native_file release()
    {
        const native_file file = file_;
        file_ = NO_FILE;
        return file;
    }

private:
    native_file file_ = NO_FILE;
};

// Reads up to `count` bytes at `offset` of the file, whatever was read from it before; the count
// read (0 at its end), or -1 on an error.
long long read_at(native_file file, std::uint64_t offset, char *out, std::size_t count);

// The entries of the folder open in `folder`, listed through that handle; nothing when the system
// cannot list it that way.
std::optional<listing_entries> list_folder(const open_file &folder);
// The same, by the folder's path.
std::optional<listing_entries> list_folder_by_name(const std::filesystem::path &folder);

// The served folder: what every request is resolved beneath.
class served_folder {
public:
    // Takes the process's working directory as the served folder; an error when it cannot be opened.
    std::error_code open_working_folder();

    // The served folder, as the system resolved it.
    const std::filesystem::path &folder() const { return root_; }

    // Some exporters delete the output folder and make it anew, or swap in a new one by
    // renaming. True when the folder now at the served path is another than the one being
    // served; from then on that one is served. (On Windows a folder cannot be removed while a
    // process works in it.)
    bool follow_replaced();

    // Finds what a decoded URL path ("/a/b.html") names below the served folder and reads its
    // facts. False when nothing is there or it could lie outside the folder. A regular file or a
    // folder comes back open in `file` (a folder may also come back as NO_FILE).
    bool open(std::string_view decoded_path, entry_facts &facts, open_file &file);

private:
    std::filesystem::path root_;
#ifdef _WIN32
    // The served folder's final path: the one every opened file's final path must start with.
    std::wstring root_final_;
#elif defined(__linux__)
    // The served folder, open, so that openat2 can resolve each request beneath it in one call.
    int root_fd_ = -1;
    bool openat2_works_ = true;
#endif
};



// The facts of an open file, read again; false when they cannot be read.
bool facts_of_open_file(native_file file, entry_facts &facts);
// Waits until a write of the file that is under way has ended. A write sets the file's times as it
// begins: a writer held up in the middle of one (on a busy machine, for longer than the settle
// time) leaves a file that looks settled and is half written. On Linux a write holds the file's
// lock until it ends, and asking where its data is takes that lock too; elsewhere nothing is waited
// for.
void wait_for_write_under_way(native_file file);
// Opens a regular file of the program's own (never one a request names) by its full path.
bool open_own_file(const std::filesystem::path &path, entry_facts &facts, open_file &file);

#ifdef _WIN32
// True when `path`, as the system resolves it, lies in `root` or is `root` (both as final paths,
// which is what GetFinalPathNameByHandleW gives); compared ignoring case, as Windows does.
bool final_path_is_within(std::wstring_view root, std::wstring_view path);
#endif
