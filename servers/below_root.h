#pragma once
// Opening what a request names, never anything outside the served folder, whatever links,
// junctions or ".." the path holds.
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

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
    std::int64_t change_stamp = 0;
};

// Takes the process's working directory as the served folder; an error when it cannot be opened.
std::error_code set_serve_root();

// The served folder, as the system resolved it.
const std::filesystem::path &serve_root();

// Some exporters delete the output folder and make it anew, or swap in a new one by renaming.
// True when the folder now at the served path is another than the one being served; from then on
// that one is served. (On Windows a folder cannot be removed while a process works in it.)
bool follow_replaced_root();

// Finds what a decoded URL path ("/a/b.html") names below the served folder and reads its facts.
// False when nothing is there or it could lie outside the folder. A regular file comes back open
// in `file`, which the caller then owns; a folder may come back open or as NO_FILE.
bool open_below_root(std::string_view decoded_path, entry_facts &facts, native_file &file);

void close_native_file(native_file file);

// The facts of an open file, read again; false when they cannot be read.
bool facts_of_open_file(native_file file, entry_facts &facts);

#ifdef _WIN32
// True when `path`, as the system resolves it, lies in `root` or is `root` (both as final paths,
// which is what GetFinalPathNameByHandleW gives); compared ignoring case, as Windows does.
bool final_path_is_within(std::wstring_view root, std::wstring_view path);
#endif
