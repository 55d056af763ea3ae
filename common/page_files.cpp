/*
 * Turns a percent-encoded page key into a path built onto one folder, and tells when the file
 * there last changed. last_change asks file_of for the path and changed_at for the time. It keeps
 * each answer in seen_, so one object goes on giving its first answer even when the file changes
 * later.
 */
#include "common/page_files.h"

#include "common/hex_digit.h"
#include "common/program_folder.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <chrono>

namespace fs = std::filesystem;

namespace {

std::optional<std::string> decoded(const std::string &key)
{
    std::string out;
    for (std::size_t i = 0; i < key.size(); ++i) {
        if (key[i] != '%') {
            out += key[i];
            continue;
        }
        // Both digits must lie inside the key: "%4" at its end makes the whole key invalid instead
        // of standing for itself.
        if (i + 2 >= key.size() || hex_digit(key[i + 1]) < 0 || hex_digit(key[i + 2]) < 0)
            return std::nullopt;
        // "%E9" gives 14 * 16 + 9 = 233, a single byte; a character beyond ASCII takes several
        // such bytes.
        out += char(hex_digit(key[i + 1]) * 16 + hex_digit(key[i + 2]));
        i += 2;
    }
    return out;
}

// The later of the file's last write and the last change of its entry: an export that unpacks
// files with their old times, or renames a new file into place, still counts as a change (where
// the system keeps the latter: Windows keeps only the write).
std::optional<std::int64_t> changed_at(const fs::path &file)
{
#ifdef _WIN32
    std::error_code ec;
    const auto written = fs::last_write_time(file, ec);
    if (ec)
        return std::nullopt;
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::file_clock::to_sys(written).time_since_epoch()).count();
#else
    struct stat st;
    if (::stat(file.c_str(), &st) != 0)
        return std::nullopt;
    return std::max<std::int64_t>(st.st_mtime, st.st_ctime);
#endif
}

} // namespace

std::optional<fs::path> page_files::file_of(const std::string &page_key) const
{
    // Decoded before it is split, so "%2F" separates segments just as "/" does.
    const std::optional<std::string> path = decoded(page_key);
    if (!path || path->empty() || path->front() != '/' || path->find('\0') != std::string::npos)
        return std::nullopt;
    fs::path file = folder_;
    std::size_t start = 1;
    while (start < path->size()) {
        std::size_t end = path->find('/', start);
        if (end == std::string::npos)
            end = path->size();
        const std::string segment = path->substr(start, end - start);
        if (segment == "..")
            return std::nullopt;
        // Empty and "." segments add nothing: "/a//./b.html" becomes a/b.html below the folder.
        if (!segment.empty() && segment != ".")
            file /= path_from_utf8(segment);
        start = end + 1;
    }
    if (path->back() == '/') {
        std::error_code ec;
        // index.htm is returned without a look at the disk, so the path may name no file.
        return fs::exists(file / "index.html", ec) ? file / "index.html" : file / "index.htm";
    }
    return file;
}

std::optional<std::int64_t> page_files::last_change(const std::string &page_key)
{
    const auto known = seen_.find(page_key);
    if (known != seen_.end())
        return known->second;
    const std::optional<fs::path> file = file_of(page_key);
    const std::optional<std::int64_t> when = file ? changed_at(*file) : std::nullopt;
    // A missing file or an invalid key is remembered too, as nothing.
    seen_.emplace(page_key, when);
    return when;
}
