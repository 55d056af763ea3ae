#include "worker/folder_contents.h"

#include "common/program_folder.h"

#include <chrono>

namespace fs = std::filesystem;

namespace {

// What `path` holds, as one entry of the snapshot, into `found`; false when it was being written.
bool look_at_file(const fs::path &root, const std::string &path, folder_snapshot &found)
{
    if (std::optional<file_content> content = content_of(root / path_from_utf8(path))) {
        found[path] = std::move(*content);
        return true;
    }
    std::error_code ec;
    return !fs::exists(fs::symlink_status(root / path_from_utf8(path), ec));
}

// The entries of `map` at or below `path` ("a/b" names "a/b" and "a/b/…"), into `into`.
void copy_below(const folder_snapshot &map, const std::string &path, folder_snapshot &into)
{
    if (const auto exact = map.find(path); exact != map.end())
        into.insert(*exact);
    // "a/b/" up to "a/b0": '0' follows '/'.
    into.insert(map.lower_bound(path + '/'), map.lower_bound(path + '0'));
}

// What differs between the entries `before` had and `now` has, at or below `path` ("" for all).
void compare(const folder_snapshot &before, const folder_snapshot &now, content_changes &changes)
{
    for (const auto &[path, content] : now) {
        const auto then = before.find(path);
        if (then == before.end())
            changes.added.push_back(path);
        else if (then->second.size != content.size || then->second.sha256 != content.sha256)
            changes.changed.push_back(path);
    }
    for (const auto &[path, content] : before)
        if (!now.count(path))
            changes.removed.push_back(path);
}

// Files whose earlier bytes are not known count as changed, whatever they hold now (those that
// compared equal with `before` are not told yet); looked at, they are known from then on.
void count_doubtful(std::set<std::string> &doubtful, const folder_snapshot &before, const folder_snapshot &now,
                    content_changes &changes)
{
    if (doubtful.empty())
        return;
    for (const auto &[path, content] : now) {
        if (!doubtful.erase(path))
            continue;
        const auto then = before.find(path);
        if (then != before.end() && then->second.size == content.size && then->second.sha256 == content.sha256)
            changes.changed.push_back(path);
    }
}

// The files of the first look written since `began`.
std::set<std::string> written_since(const folder_snapshot &found, fs::file_time_type began)
{
    std::set<std::string> written;
    for (const auto &[path, content] : found)
        if (content.modified >= std::int64_t(began.time_since_epoch().count()))
            written.insert(path);
    return written;
}

} // namespace

void folder_contents::post(std::function<content_changes(folder_snapshot &)> look, heard done)
{
    lane_.post([this, look = std::move(look), done = std::move(done)]() -> std::function<void()> {
        content_changes changes = look(*working_);
        changes.first = !looked_;
        looked_ = true;
        auto published = std::make_shared<const folder_snapshot>(*working_);
        return [this, published, done, changes = std::move(changes)] {
            published_ = published;
            done(changes);
        };
    });
}

void folder_contents::look_at_all(fs::path root, heard done)
{
    // Asked for as the watch begins: what is written from here on is told by the watch, and may be
    // read by the look as well, which may start later. (A file's time comes from the system's
    // coarser tick, which never runs ahead of this clock: a file written before is never taken
    // for one written since.)
    const fs::file_time_type began = fs::file_time_type::clock::now();
    post(
        [this, root = std::move(root), began](folder_snapshot &known) {
            content_changes changes;
            folder_snapshot now;
            look_below(root, "", now, changes.unsettled);
            // What was being written keeps what was known of it until it has settled.
            for (const std::string &path : changes.unsettled)
                if (const auto then = known.find(path); then != known.end())
                    now.insert(*then);
            compare(known, now, changes);
            if (!looked_)
                doubtful_ = written_since(now, began);
            else
                count_doubtful(doubtful_, known, now, changes);
            known = std::move(now);
            return changes;
        },
        std::move(done));
}

void folder_contents::look_at(fs::path root, std::vector<std::string> paths, heard done)
{
    post(
        [this, root = std::move(root), paths = std::move(paths)](folder_snapshot &known) {
            content_changes changes;
            folder_snapshot before, now;
            for (const std::string &path : paths) {
                copy_below(known, path, before);
                std::error_code ec;
                const fs::file_status status = fs::symlink_status(root / path_from_utf8(path), ec);
                if (fs::is_directory(status))
                    look_below(root, path, now, changes.unsettled);
                else if (fs::is_regular_file(status) && !look_at_file(root, path, now))
                    changes.unsettled.push_back(path);
            }
            for (const std::string &path : changes.unsettled)
                if (const auto then = before.find(path); then != before.end())
                    now.insert(*then);
            compare(before, now, changes);
            count_doubtful(doubtful_, before, now, changes);
            for (const std::string &path : changes.removed)
                known.erase(path);
            for (auto &[path, content] : now)
                known[path] = std::move(content);
            return changes;
        },
        std::move(done));
}

void folder_contents::forget()
{
    lane_.post([this]() -> std::function<void()> {
        working_->clear();
        looked_ = false;
        doubtful_.clear();
        return [this] { published_.reset(); };
    });
}
