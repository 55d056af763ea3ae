/*
 * Hashes files and gathers them into a snapshot in which each hash belongs to one settled state of
 * its file. look_below walks a folder, names files through snapshot_path and has content_of read
 * them; content_of compares size and time before and after the read. unchanged_since later
 * compares the same two facts without reading the bytes again.
 */
#include "common/file_content.h"

#include "common/program_folder.h"

#include <QCryptographicHash>

#include <fstream>
#include <ostream>

namespace fs = std::filesystem;

namespace {

constexpr std::size_t PIECE = 256 * 1024;

struct file_facts {
    std::uint64_t size = 0;
    // Raw ticks of the file system clock, compared only for equality; its epoch is not to be taken
    // for the Unix one.
    std::int64_t modified = 0;
    bool operator==(const file_facts &) const = default;
};

std::optional<file_facts> facts_of(const fs::path &file)
{
    std::error_code ec;
    // symlink_status looks at the link itself, so a link to a regular file is turned away here.
    const fs::file_status status = fs::symlink_status(file, ec);
    if (ec || !fs::is_regular_file(status))
        return std::nullopt;
    const std::uint64_t size = fs::file_size(file, ec);
    if (ec)
        return std::nullopt;
    const auto modified = fs::last_write_time(file, ec);
    if (ec)
        return std::nullopt;
    return file_facts{size, std::int64_t(modified.time_since_epoch().count())};
}

} // namespace

std::optional<file_content> content_of(const fs::path &file, std::ostream *copy)
{
    const std::optional<file_facts> before = facts_of(file);
    if (!before)
        return std::nullopt;
    QCryptographicHash hash(QCryptographicHash::Sha256);
    std::uint64_t read = 0;
    {
        std::ifstream in(file, std::ios::binary);
        if (!in)
            return std::nullopt;
        std::string piece(PIECE, '\0');
        while (in) {
            // The last read usually falls short and sets the stream's fail state, yet its bytes
            // count: a file of 300 KiB comes as 262144 bytes, then 45056, and gcount tells how
            // many to hash.
            in.read(piece.data(), std::streamsize(piece.size()));
            const std::streamsize got = in.gcount();
            if (got <= 0)
                break;
            hash.addData(QByteArrayView(piece.data(), qsizetype(got)));
            if (copy)
                copy->write(piece.data(), got);
            read += std::uint64_t(got);
        }
        // The flush brings out write errors that the copy's buffer still hides. On failure, what
        // was already written to `copy` stays there.
        if (in.bad() || (copy && !copy->flush()))
            return std::nullopt;
    }
    // Written while it was read: not one version of it, so none.
    if (facts_of(file) != before || read != before->size)
        return std::nullopt;
    return file_content{before->size, before->modified, hash.result().toHex().toStdString()};
}

bool unchanged_since(const fs::path &file, const file_content &content)
{
    const std::optional<file_facts> now = facts_of(file);
    return now && now->size == content.size && now->modified == content.modified;
}

std::string snapshot_path(const fs::path &file, const fs::path &root)
{
    std::string path;
    // Works on the path text alone, so `file` must begin with `root`. Joining the parts by hand
    // gives "/" on Windows too.
    for (const fs::path &part : file.lexically_relative(root)) {
        if (!path.empty())
            path += '/';
        path += path_to_utf8(part);
    }
    return path;
}

void look_below(const fs::path &root, const std::string &folder, folder_snapshot &found, std::vector<std::string> &unsettled)
{
    std::error_code ec;
    const fs::path top = folder.empty() ? root : root / path_from_utf8(folder);
    for (fs::recursive_directory_iterator at(top, fs::directory_options::skip_permission_denied, ec), end; !ec && at != end;
         at.increment(ec)) {
        std::error_code type_ec;
        // is_regular_file follows links, so is_symlink has to be asked first. Errors here go to
        // type_ec, because one in `ec` would end the whole walk.
        if (at->is_symlink(type_ec) || !at->is_regular_file(type_ec))
            continue;
        const std::string path = snapshot_path(at->path(), root);
        if (std::optional<file_content> content = content_of(at->path()))
            found[path] = std::move(*content);
        else if (fs::exists(fs::symlink_status(at->path(), type_ec)))
            unsettled.push_back(path);
    }
}
