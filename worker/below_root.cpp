/*
 * Opens what request paths name beneath one root, and reads and lists files through the handles
 * that come back. open_working_folder has to succeed first, since it sets the root and the
 * platform's own means of confining a path. Linux has the kernel confine the lookup with openat2
 * and falls back to resolving by path; Windows opens first, then checks where the handle leads;
 * other systems resolve by path. The held root and the note that openat2 is unavailable last from
 * one request to the next.
 */
#include "worker/below_root.h"

#include "common/program_folder.h"
#include "worker/url_path.h"

#include <algorithm>
#include <cerrno>
#include <optional>

#ifdef _WIN32
#include <windows.h>
#else
#include <dirent.h>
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

#ifdef _WIN32
std::optional<std::wstring> final_path_of(HANDLE handle)
{
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetFinalPathNameByHandleW(handle, path.data(), DWORD(path.size()), FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (n == 0)
            return std::nullopt;
        // On success the length leaves out the terminator; when the buffer is too small it is the
        // size needed, terminator included. A path of 300 characters first gives 301, the buffer
        // grows to that, and the next call gives 300, which is below 301.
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
    // Ticks are unsigned, so a time before 1970 would wrap to a huge number if subtracted; it
    // becomes 0 instead.
    return ticks < UNIX_EPOCH ? 0 : std::time_t((ticks - UNIX_EPOCH) / 10000000ULL);
}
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
    const std::int64_t modified_ns = std::int64_t(mtime.tv_sec) * 1000000000 + mtime.tv_nsec;
    const std::int64_t changed_ns = std::int64_t(ctime.tv_sec) * 1000000000 + ctime.tv_nsec;
    // The weight keeps opposite moves from cancelling out. If the modification time goes back from
    // 100 to 90 while the change time goes from 100 to 110, a plain sum stays at 200, but this one
    // goes from 400 to 420.
    facts.change_stamp = modified_ns + changed_ns * 3;
    facts.content_stamp = modified_ns;
    facts.written_ns = std::max(modified_ns, changed_ns);
}
#endif

} // namespace

std::error_code served_folder::open_working_folder()
{
    std::error_code ec;
    root_ = fs::canonical(fs::current_path(ec), ec);
    if (ec)
        return ec;
#ifdef _WIN32
    HANDLE root = open_for_reading(root_);
    if (root == INVALID_HANDLE_VALUE)
        return {int(GetLastError()), std::system_category()};
    const std::optional<std::wstring> final_path = final_path_of(root);
    // Read before CloseHandle, which may overwrite the thread's last error.
    const DWORD error = GetLastError();
    CloseHandle(root);
    if (!final_path)
        return {int(error), std::system_category()};
    root_final_ = *final_path;
#elif defined(__linux__)
    if (root_fd_ >= 0)
        ::close(root_fd_);
    // O_PATH gives a descriptor that only marks a place: enough for openat2, fstat and fchdir, but
    // not for reading the folder's entries.
    root_fd_ = ::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (root_fd_ < 0)
        return {errno, std::generic_category()};
#endif
    return {};
}

bool served_folder::follow_replaced()
{
#ifdef __linux__
    struct stat now {}, serving {};
    if (::stat(root_.c_str(), &now) != 0 || !S_ISDIR(now.st_mode) || ::fstat(root_fd_, &serving) != 0)
        return false; // gone for the moment: an export may be about to make it again
    // Device and inode together identify a folder, so one swapped in under the same path is
    // noticed although its name is the same.
    if (now.st_dev == serving.st_dev && now.st_ino == serving.st_ino)
        return false;
    // The new folder is opened before the old one is closed, so a failure here leaves the old one
    // in service.
    const int fd = ::open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    ::close(root_fd_);
    root_fd_ = fd;
    // The working folder too, so that nothing holds the old one open; requests resolve beneath
    // the held folder whether or not this works.
    [[maybe_unused]] const int moved = ::fchdir(fd);
    return true;
#else
    return false;
#endif
}

void close_native_file(native_file file)
{
    // Default-made, released and moved-from open_file objects hold NO_FILE and still come here
    // when destroyed.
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
    // A matching prefix is not enough: with the root \\?\C:\site, the path \\?\C:\site2\a agrees
    // up to "site", but the next character is 2 and not a backslash. The trailing backslash was
    // cut from the root above so that this test works for a drive's root too.
    return path.size() == root.size() || path[root.size()] == L'\\';
}

bool served_folder::open(std::string_view decoded_path, entry_facts &facts, open_file &file)
{
    // Both results are cleared first, so a refused request leaves nothing of an earlier one;
    // assigning an empty open_file closes whatever the caller's object held.
    facts = {};
    file = open_file();
    const std::optional<std::string> relative = relative_request_path(decoded_path);
    if (!relative)
        return false;
    fs::path path = root_ / path_from_utf8(*relative);
    path.make_preferred();
    HANDLE opened = open_for_reading(path);
    if (opened == INVALID_HANDLE_VALUE)
        return false;
    // libstdc++ does not resolve links on Windows, so the check is made on what was opened: the
    // system's own final path of the handle, through every link and junction.
    const std::optional<std::wstring> final_path = final_path_of(opened);
    if (!final_path || !final_path_is_within(root_final_, *final_path) || GetFileType(opened) != FILE_TYPE_DISK
        || !facts_of_open_file(opened, facts)) {
        CloseHandle(opened);
        return false;
    }
    file = open_file(opened);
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
    const std::uint64_t ticks = (std::uint64_t(info.ftLastWriteTime.dwHighDateTime) << 32) | info.ftLastWriteTime.dwLowDateTime;
    // Both stamps are the last write time here, as this structure carries no separate change time.
    facts.change_stamp = std::int64_t(ticks);
    facts.content_stamp = std::int64_t(ticks);
    constexpr std::uint64_t UNIX_EPOCH = 116444736000000000ULL; // 1970-01-01 in 100 ns since 1601
    facts.written_ns = ticks < UNIX_EPOCH ? 0 : std::int64_t((ticks - UNIX_EPOCH) * 100);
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

bool served_folder::open(std::string_view decoded_path, entry_facts &facts, open_file &file)
{
    facts = {};
    file = open_file();
#ifdef __linux__
    if (openat2_works_) {
        const std::optional<std::string> relative = relative_request_path(decoded_path);
        if (!relative)
            return false;
        // RESOLVE_BENEATH: "..", absolute symbolic links and links that climb out all fail here,
        // in one call instead of a readlink for every component.
        open_how how{};
        // Without O_NONBLOCK, opening a named pipe that has no writer would hang the caller;
        // O_NOCTTY keeps a terminal from becoming the process's controlling one.
        how.flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
        // An empty relative path means the served folder itself, which openat2 has to be given as
        // ".".
        const int fd = int(::syscall(SYS_openat2, root_fd_, relative->empty() ? "." : relative->c_str(), &how, sizeof how));
        if (fd >= 0) {
            struct stat st;
            if (::fstat(fd, &st) != 0) {
                ::close(fd);
                return false;
            }
            facts_from_stat(st, facts);
            file = open_file(fd);
            return true;
        }
        // Other errors are the answer for this path, such as ENOENT for a missing file or EXDEV
        // for one that leads outside. Only a system call that cannot be used goes on to the lookup
        // by path.
        if (errno != ENOSYS && errno != EPERM)
            return false;
        openat2_works_ = false; // an older kernel or a sandbox without it
    }
#endif
    const std::optional<fs::path> real = resolve_request_path(root_, decoded_path);
    struct stat st;
    if (!real || ::stat(real->c_str(), &st) != 0)
        return false;
    facts_from_stat(st, facts);
    // Only a regular file is opened on this route. A folder comes back with its facts and NO_FILE,
    // for which list_folder gives nothing, so it has to be listed by its path.
    if (facts.is_regular)
        file = open_file(::open(real->c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    return !facts.is_regular || file.is_open();
}
#endif

bool open_own_file(const fs::path &path, entry_facts &facts, open_file &file)
{
    facts = {};
#ifdef _WIN32
    HANDLE opened = open_for_reading(path);
    if (opened == INVALID_HANDLE_VALUE)
        return false;
    file = open_file(opened);
#else
    file = open_file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
#endif
    // The facts are read from the opened handle, so they describe the very file that will be read,
    // even if another is renamed over its path meanwhile. A folder or device is closed again and
    // refused.
    if (!file.is_open() || !facts_of_open_file(file.get(), facts) || !facts.is_regular) {
        file = open_file();
        return false;
    }
    return true;
}

long long read_at(native_file file, std::uint64_t offset, char *out, std::size_t count)
{
#ifdef _WIN32
    OVERLAPPED at{};
    // The offset travels in two 32-bit halves: 5 GiB, or 5368709120, becomes a high part of 1 and
    // a low part of 1073741824.
    at.Offset = DWORD(offset & 0xffffffffu);
    at.OffsetHigh = DWORD(offset >> 32);
    DWORD got = 0;
    // ReadFile counts in 32 bits, so one call is capped at 1 GiB and a larger request comes back
    // short.
    const DWORD wanted = DWORD(std::min<std::size_t>(count, 1u << 30));
    if (!ReadFile(file, out, wanted, &got, &at))
        return GetLastError() == ERROR_HANDLE_EOF ? 0 : -1;
    return got;
#else
    for (;;) {
        const ssize_t got = ::pread(file, out, count, off_t(offset));
        // A signal that interrupts the read before any byte arrives is no error, so the read is
        // tried again. A short count is returned as it is.
        if (got >= 0 || errno != EINTR)
            return got;
    }
#endif
}

std::optional<listing_entries> list_folder_by_name(const fs::path &folder)
{
    listing_entries entries;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code type_ec;
        // An entry whose type cannot be read is listed as not a folder; its error is kept apart
        // from ec, which would end the listing.
        entries.emplace_back(path_to_utf8(it->path().filename()), it->is_directory(type_ec));
    }
    // An error partway discards the entries gathered so far, so a caller does not take a partial
    // list for the whole folder.
    if (ec)
        return std::nullopt;
    return entries;
}

#ifdef _WIN32
std::optional<listing_entries> list_folder(const open_file &folder)
{
    if (!folder.is_open())
        return std::nullopt;
    listing_entries entries;
    alignas(8) char buffer[64 * 1024];
    FILE_INFO_BY_HANDLE_CLASS kind = FileFullDirectoryRestartInfo;
    for (;;) {
        if (!GetFileInformationByHandleEx(folder.get(), kind, buffer, sizeof buffer)) {
            if (GetLastError() == ERROR_NO_MORE_FILES)
                return entries;
            return std::nullopt;
        }
        // The first call starts the listing from the beginning; later ones must continue it, or
        // the same entries would come back without end.
        kind = FileFullDirectoryInfo;
        for (char *at = buffer;;) {
            const auto *entry = reinterpret_cast<const FILE_FULL_DIR_INFO *>(at);
            // The name has no terminator and its length is in bytes: 10 bytes are 5 characters of
            // two bytes each.
            const std::wstring_view name(entry->FileName, entry->FileNameLength / sizeof(wchar_t));
            if (name != L"." && name != L"..")
                entries.emplace_back(path_to_utf8(fs::path(name)), (entry->FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0);
            // A zero offset ends this buffer, not the folder; the outer loop asks for more until
            // the system reports no more files.
            if (entry->NextEntryOffset == 0)
                break;
            at += entry->NextEntryOffset;
        }
    }
}
#elif defined(__linux__)
std::optional<listing_entries> list_folder(const open_file &folder)
{
    if (!folder.is_open())
        return std::nullopt;
    // A description of its own, so that reading it moves no position that another holds.
    const int fd = ::openat(folder.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    // Once this succeeds, the descriptor belongs to dir and closedir closes it; on failure it is
    // still ours to close.
    DIR *dir = ::fdopendir(fd);
    if (!dir) {
        ::close(fd);
        return std::nullopt;
    }
    listing_entries entries;
    while (const dirent *entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        bool is_folder = entry->d_type == DT_DIR;
        // A link's own type does not say what it leads to, and some file systems give no type at
        // all. fstatat follows the link, so a link to a folder counts as a folder and a broken one
        // does not.
        if (entry->d_type == DT_LNK || entry->d_type == DT_UNKNOWN) {
            struct stat st {};
            is_folder = ::fstatat(::dirfd(dir), entry->d_name, &st, 0) == 0 && S_ISDIR(st.st_mode);
        }
        entries.emplace_back(std::string(name), is_folder);
    }
    ::closedir(dir);
    return entries;
}
#else
std::optional<listing_entries> list_folder(const open_file &)
{
    // Nothing, rather than an empty list, tells the caller that the folder was not read and may be
    // listed by its path.
    return std::nullopt;
}
#endif

void wait_for_write_under_way(native_file file)
{
#ifdef __linux__
    // The answer does not matter (an empty file has no data: ENXIO); the wait does.
    [[maybe_unused]] const off_t data = ::lseek(file, 0, SEEK_DATA);
#else
    (void)file;
#endif
}
