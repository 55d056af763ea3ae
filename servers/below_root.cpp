#include "servers/below_root.h"

#include "app/program_folder.h"
#include "servers/http_util.h"

#include <optional>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif
#ifdef __linux__
#include <cerrno>
#include <linux/openat2.h>
#include <sys/syscall.h>
#endif

namespace fs = std::filesystem;

namespace {

fs::path SERVE_ROOT;

#ifdef _WIN32
// The served folder's final path: the one every opened file's final path must start with.
std::wstring ROOT_FINAL;

std::optional<std::wstring> final_path_of(HANDLE handle)
{
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetFinalPathNameByHandleW(handle, path.data(), DWORD(path.size()), FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (n == 0)
            return std::nullopt;
        if (n < path.size()) {
            path.resize(n);
            return path;
        }
        path.resize(n);
    }
}

HANDLE open_for_reading(const fs::path &path)
{
    // Backup semantics let a folder be opened too; sharing everything keeps a re-export possible
    // while a colleague downloads.
    return CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

std::time_t to_time_t(FILETIME when)
{
    const std::uint64_t ticks = (std::uint64_t(when.dwHighDateTime) << 32) | when.dwLowDateTime;
    constexpr std::uint64_t UNIX_EPOCH = 116444736000000000ULL; // 1970-01-01 in 100 ns since 1601
    return ticks < UNIX_EPOCH ? 0 : std::time_t((ticks - UNIX_EPOCH) / 10000000ULL);
}
#endif

#ifdef __linux__
// The served folder, open, so that openat2 can resolve each request beneath it in one call.
int ROOT_FD = -1;
bool OPENAT2_WORKS = true;
#endif

#ifndef _WIN32
void facts_from_stat(const struct stat &st, entry_facts &facts)
{
    facts.is_folder = S_ISDIR(st.st_mode);
    facts.is_regular = S_ISREG(st.st_mode);
    facts.size = std::uint64_t(st.st_size);
    facts.modified = st.st_mtime;
#ifdef __APPLE__
    const timespec mtime = st.st_mtimespec, ctime = st.st_ctimespec;
#else
    const timespec mtime = st.st_mtim, ctime = st.st_ctim;
#endif
    facts.change_stamp = std::int64_t(mtime.tv_sec) * 1000000000 + mtime.tv_nsec
        + (std::int64_t(ctime.tv_sec) * 1000000000 + ctime.tv_nsec) * 3;
}
#endif

} // namespace

std::error_code set_serve_root()
{
    std::error_code ec;
    SERVE_ROOT = fs::canonical(fs::current_path(ec), ec);
    if (ec)
        return ec;
#ifdef _WIN32
    HANDLE root = open_for_reading(SERVE_ROOT);
    if (root == INVALID_HANDLE_VALUE)
        return {int(GetLastError()), std::system_category()};
    const std::optional<std::wstring> final_path = final_path_of(root);
    const DWORD error = GetLastError();
    CloseHandle(root);
    if (!final_path)
        return {int(error), std::system_category()};
    ROOT_FINAL = *final_path;
#elif defined(__linux__)
    ROOT_FD = ::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (ROOT_FD < 0)
        return {errno, std::generic_category()};
#endif
    return {};
}

bool follow_replaced_root()
{
#ifdef __linux__
    struct stat now {}, serving {};
    if (::stat(SERVE_ROOT.c_str(), &now) != 0 || !S_ISDIR(now.st_mode) || ::fstat(ROOT_FD, &serving) != 0)
        return false; // gone for the moment: an export may be about to make it again
    if (now.st_dev == serving.st_dev && now.st_ino == serving.st_ino)
        return false;
    const int fd = ::open(SERVE_ROOT.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    ::close(ROOT_FD);
    ROOT_FD = fd;
    // The working folder too, so that nothing holds the old one open; requests resolve beneath
    // ROOT_FD whether or not this works.
    [[maybe_unused]] const int moved = ::fchdir(fd);
    return true;
#else
    return false;
#endif
}

const fs::path &serve_root()
{
    return SERVE_ROOT;
}

void close_native_file(native_file file)
{
    if (file == NO_FILE)
        return;
#ifdef _WIN32
    CloseHandle(file);
#else
    ::close(file);
#endif
}

#ifdef _WIN32
bool final_path_is_within(std::wstring_view root, std::wstring_view path)
{
    while (!root.empty() && root.back() == L'\\')
        root.remove_suffix(1); // a drive's root ends in one
    if (path.size() < root.size()
        || CompareStringOrdinal(root.data(), int(root.size()), path.data(), int(root.size()), TRUE) != CSTR_EQUAL)
        return false;
    return path.size() == root.size() || path[root.size()] == L'\\';
}

bool open_below_root(std::string_view decoded_path, entry_facts &facts, native_file &file)
{
    facts = {};
    file = NO_FILE;
    const std::optional<std::string> relative = relative_request_path(decoded_path);
    if (!relative)
        return false;
    fs::path path = SERVE_ROOT / path_from_utf8(*relative);
    path.make_preferred();
    HANDLE opened = open_for_reading(path);
    if (opened == INVALID_HANDLE_VALUE)
        return false;
    // libstdc++ does not resolve links on Windows, so the check is made on what was opened: the
    // system's own final path of the handle, through every link and junction.
    const std::optional<std::wstring> final_path = final_path_of(opened);
    if (!final_path || !final_path_is_within(ROOT_FINAL, *final_path) || GetFileType(opened) != FILE_TYPE_DISK
        || !facts_of_open_file(opened, facts)) {
        CloseHandle(opened);
        return false;
    }
    file = opened;
    return true;
}

bool facts_of_open_file(native_file file, entry_facts &facts)
{
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(file, &info))
        return false;
    facts.is_folder = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    facts.is_regular = !facts.is_folder;
    facts.size = (std::uint64_t(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    facts.modified = to_time_t(info.ftLastWriteTime);
    facts.change_stamp = std::int64_t((std::uint64_t(info.ftLastWriteTime.dwHighDateTime) << 32) | info.ftLastWriteTime.dwLowDateTime);
    return true;
}
#else
bool facts_of_open_file(native_file file, entry_facts &facts)
{
    struct stat st;
    if (::fstat(file, &st) != 0)
        return false;
    facts_from_stat(st, facts);
    return true;
}

bool open_below_root(std::string_view decoded_path, entry_facts &facts, native_file &file)
{
    facts = {};
    file = NO_FILE;
#ifdef __linux__
    if (OPENAT2_WORKS) {
        const std::optional<std::string> relative = relative_request_path(decoded_path);
        if (!relative)
            return false;
        // RESOLVE_BENEATH: "..", absolute symbolic links and links that climb out all fail here,
        // in one call instead of a readlink for every component.
        open_how how{};
        how.flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
        const int fd = int(::syscall(SYS_openat2, ROOT_FD, relative->empty() ? "." : relative->c_str(), &how, sizeof how));
        if (fd >= 0) {
            struct stat st;
            if (::fstat(fd, &st) != 0) {
                ::close(fd);
                return false;
            }
            facts_from_stat(st, facts);
            file = fd;
            return true;
        }
        if (errno != ENOSYS && errno != EPERM)
            return false;
        OPENAT2_WORKS = false; // an older kernel or a sandbox without it
    }
#endif
    const std::optional<fs::path> real = resolve_request_path(SERVE_ROOT, decoded_path);
    struct stat st;
    if (!real || ::stat(real->c_str(), &st) != 0)
        return false;
    facts_from_stat(st, facts);
    if (facts.is_regular)
        file = ::open(real->c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    return !facts.is_regular || file != NO_FILE;
}
#endif
