#include "common/version_store.h"

#include "common/program_folder.h"
#include "common/secure_random.h"


#include <sqlite3.h>

#include <algorithm>
#include <fstream>
#include <map>

namespace fs = std::filesystem;

namespace {

std::int64_t now_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

bool is_object_name(const std::string &name)
{
    return name.size() == 64 && std::all_of(name.begin(), name.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Copies `file` into `objects` under its SHA-256, which must be the one `expected` has, as must
// its size and time before and after: nothing otherwise, so that nothing torn, and nothing but
// what was read, is ever kept.
std::optional<std::string> copy_in(const fs::path &file, const fs::path &objects, const file_content &expected)
{
    std::error_code ec;
    fs::create_directories(objects, ec);
    const fs::path incoming = objects / ("incoming-" + new_link_key());
    std::optional<file_content> copied;
    {
        std::ofstream out(incoming, std::ios::binary | std::ios::trunc);
        if (out)
            copied = content_of(file, &out);
    }
    if (!copied || copied->sha256 != expected.sha256 || copied->size != expected.size || copied->modified != expected.modified) {
        fs::remove(incoming, ec);
        return std::nullopt;
    }
    const std::string &name = copied->sha256;
    const fs::path kept = objects / name.substr(0, 2) / name.substr(2);
    fs::create_directories(kept.parent_path(), ec);
    fs::rename(incoming, kept, ec);
    if (ec) {
        // Another process kept the same content meanwhile: theirs serves.
        fs::remove(incoming, ec);
        if (!fs::exists(kept, ec))
            return std::nullopt;
    }
    return name;
}

// A content about to be named by a version is made young again, so that a clean-up (this
// process's or another's) takes it for one just kept; false when it is not there.
bool refresh_age(const fs::path &object)
{
    std::error_code ec;
    fs::last_write_time(object, fs::file_time_type::clock::now(), ec);
    return !ec;
}

} // namespace

store_result<std::unique_ptr<version_store>> version_store::open(const fs::path &database, fs::path objects)
{
    store_result<sqlite3 *> opened = open_program_database(database);
    if (const store_failure *failure = std::get_if<store_failure>(&opened))
        return *failure;
    return std::unique_ptr<version_store>(new version_store(std::get<sqlite3 *>(opened), std::move(objects)));
}

version_store::~version_store()
{
    sqlite3_close(db_);
}

fs::path version_store::object_file(const std::string &object) const
{
    return objects_ / object.substr(0, 2) / object.substr(std::min<std::size_t>(2, object.size()));
}

std::optional<std::string> version_store::content_of(const kept_file &file, std::uint64_t largest) const
{
    if (file.size > largest)
        return std::nullopt;
    std::ifstream in(object_file(file.object), std::ios::binary);
    std::string content(std::size_t(file.size), '\0');
    if (!in.read(content.data(), std::streamsize(content.size())))
        return std::nullopt;
    return content;
}

store_result<std::vector<kept_file>> version_store::files_of(std::int64_t version)
{
    sql_statement rows(db_, "SELECT path, object, size, modified FROM version_files WHERE version = ? ORDER BY path");
    rows.bind(1, version);
    std::vector<kept_file> files;
    while (rows.step())
        files.push_back({rows.text(0), rows.text(1), std::uint64_t(rows.number(2)), rows.number(3)});
    if (!rows.ok())
        return rows.failed();
    return files;
}

store_result<bool> version_store::has_version(const std::string &folder, std::int64_t version)
{
    sql_statement row(db_, "SELECT 1 FROM versions WHERE id = ? AND folder = ?");
    row.bind(1, version).bind(2, folder);
    const bool found = row.step();
    if (!row.ok())
        return row.failed();
    return found;
}

store_result<std::optional<kept_file>> version_store::file_in(std::int64_t version, const std::string &path)
{
    sql_statement row(db_, "SELECT path, object, size, modified FROM version_files WHERE version = ? AND path = ?");
    row.bind(1, version).bind(2, path);
    std::optional<kept_file> found;
    if (row.step())
        found = kept_file{row.text(0), row.text(1), std::uint64_t(row.number(2)), row.number(3)};
    if (!row.ok())
        return row.failed();
    return found;
}

store_result<std::vector<std::string>> version_store::members_in(std::int64_t version, const std::string &folder)
{
    // Paths below the folder sort between "folder" and "folder" followed by the highest byte.
    sql_statement rows(db_, "SELECT path FROM version_files WHERE version = ? AND path >= ? AND path < ? ORDER BY path");
    rows.bind(1, version).bind(2, folder).bind(3, folder + "\xFF");
    std::vector<std::string> names;
    while (rows.step()) {
        const std::string path = rows.text(0);
        if (!path.starts_with(folder))
            continue;
        const std::string rest = path.substr(folder.size());
        const std::size_t slash = rest.find('/');
        std::string name = slash == std::string::npos ? rest : rest.substr(0, slash + 1);
        if (!name.empty() && (names.empty() || names.back() != name))
            names.push_back(std::move(name));
    }
    if (!rows.ok())
        return rows.failed();
    return names;
}

store_result<std::vector<kept_version>> version_store::versions(const std::string &folder)
{
    sql_statement rows(db_, "SELECT id, created, name FROM versions WHERE folder = ? ORDER BY id");
    rows.bind(1, folder);
    std::vector<kept_version> found;
    while (rows.step())
        found.push_back({rows.number(0), rows.number(1), rows.text(2)});
    if (!rows.ok())
        return rows.failed();
    return found;
}

store_result<kept_outcome> version_store::keep_version(const std::string &folder, const fs::path &root)
{
    folder_snapshot known;
    std::vector<std::string> unsettled;
    look_below(root, "", known, unsettled);
    if (!unsettled.empty())
        return kept_outcome{kept_outcome::state::unsettled, 0};
    return keep_version(folder, root, known);
}

store_result<kept_outcome> version_store::keep_version(const std::string &folder, const fs::path &root, const folder_snapshot &known)
{
    std::vector<kept_file> newest_files;
    std::int64_t newest_id = 0;
    {
        store_result<std::vector<kept_version>> kept = versions(folder);
        if (const store_failure *failure = std::get_if<store_failure>(&kept))
            return *failure;
        const std::vector<kept_version> &all = std::get<std::vector<kept_version>>(kept);
        if (!all.empty()) {
            newest_id = all.back().id;
            store_result<std::vector<kept_file>> files = files_of(newest_id);
            if (const store_failure *failure = std::get_if<store_failure>(&files))
                return *failure;
            newest_files = std::move(std::get<std::vector<kept_file>>(files));
        }
    }

    const std::int64_t started_ms = now_ms();
    // Contents kept already are not read again; the rest are copied in, each checked to be what
    // was read.
    std::vector<kept_file> files;
    for (const auto &[path, content] : known) {
        if (!refresh_age(object_file(content.sha256)) && !copy_in(root / path_from_utf8(path), objects_, content))
            return kept_outcome{kept_outcome::state::unsettled, 0};
        files.push_back({path, content.sha256, content.size, content.modified});
    }
    // The folder still holds what was read: else this would be a version it never had, part one
    // export and part the next.
    for (const auto &[path, content] : known)
        if (!unchanged_since(root / path_from_utf8(path), content))
            return kept_outcome{kept_outcome::state::unsettled, 0};

    const auto same_as = [&files](const std::vector<kept_file> &kept) {
        return kept.size() == files.size() && std::equal(kept.begin(), kept.end(), files.begin(), [](const kept_file &a, const kept_file &b) {
                   return a.path == b.path && a.object == b.object;
               });
    };
    if (newest_id != 0 && same_as(newest_files))
        return kept_outcome{kept_outcome::state::unchanged, newest_id};

    // Another server of the same folder may have kept this very export meanwhile: looked at again
    // once this one holds the database, so that one export is one version.
    std::int64_t already_kept = 0;
    store_result<std::int64_t> made = in_write_transaction<std::int64_t>(db_, [&]() -> store_result<std::int64_t> {
        sql_statement newer(db_, "SELECT MAX(id) FROM versions WHERE folder = ?");
        newer.bind(1, folder);
        const std::int64_t now_newest = newer.step() ? newer.number(0) : 0;
        if (!newer.ok())
            return newer.failed();
        if (now_newest != newest_id && now_newest != 0) {
            store_result<std::vector<kept_file>> theirs = files_of(now_newest);
            if (const store_failure *failure = std::get_if<store_failure>(&theirs))
                return *failure;
            if (same_as(std::get<std::vector<kept_file>>(theirs))) {
                already_kept = now_newest;
                return now_newest;
            }
        }
        sql_statement insert(db_, "INSERT INTO versions(folder, created) VALUES(?, ?)");
        insert.bind(1, folder).bind(2, started_ms);
        insert.step();
        if (!insert.ok())
            return insert.failed();
        const std::int64_t id = sqlite3_last_insert_rowid(db_);
        for (const kept_file &file : files) {
            sql_statement one(db_, "INSERT INTO version_files(version, path, object, size, modified) VALUES(?, ?, ?, ?, ?)");
            one.bind(1, id).bind(2, file.path).bind(3, file.object).bind(4, std::int64_t(file.size)).bind(5, file.modified);
            one.step();
            if (!one.ok())
                return one.failed();
        }
        return id;
    });
    if (const store_failure *failure = std::get_if<store_failure>(&made))
        return *failure;
    if (already_kept != 0)
        return kept_outcome{kept_outcome::state::unchanged, already_kept};
    return kept_outcome{kept_outcome::state::kept, std::get<std::int64_t>(made)};
}

store_result<bool> version_store::name_version(const std::string &folder, std::int64_t version, const std::string &name)
{
    return in_write_transaction<bool>(db_, [&]() -> store_result<bool> {
        sql_statement change(db_, "UPDATE versions SET name = ? WHERE id = ? AND folder = ?");
        change.bind(1, name).bind(2, version).bind(3, folder);
        change.step();
        if (!change.ok())
            return change.failed();
        return sqlite3_changes(db_) > 0;
    });
}

store_result<bool> version_store::remove_version(const std::string &folder, std::int64_t version)
{
    return in_write_transaction<bool>(db_, [&]() -> store_result<bool> {
        sql_statement change(db_, "DELETE FROM versions WHERE id = ? AND folder = ?");
        change.bind(1, version).bind(2, folder);
        change.step();
        if (!change.ok())
            return change.failed();
        return sqlite3_changes(db_) > 0;
    });
}

store_result<std::uint64_t> version_store::keep_within(std::uint64_t bytes, std::chrono::seconds settled_for)
{
    const auto total = [this]() -> store_result<std::uint64_t> {
        sql_statement sum(db_, "SELECT COALESCE(SUM(size), 0) FROM (SELECT MAX(size) AS size FROM version_files GROUP BY object)");
        const std::uint64_t taken = sum.step() ? std::uint64_t(sum.number(0)) : 0;
        if (!sum.ok())
            return sum.failed();
        return taken;
    };
    for (;;) {
        store_result<std::uint64_t> taken = total();
        if (const store_failure *failure = std::get_if<store_failure>(&taken))
            return *failure;
        if (std::get<std::uint64_t>(taken) <= bytes)
            break;
        store_result<bool> dropped = in_write_transaction<bool>(db_, [&]() -> store_result<bool> {
            sql_statement oldest(db_, "SELECT id FROM versions AS v WHERE name = '' AND id <> (SELECT MAX(id) FROM versions AS w"
                                      " WHERE w.folder = v.folder) ORDER BY created, id LIMIT 1");
            if (!oldest.step())
                return oldest.ok() ? store_result<bool>(false) : store_result<bool>(oldest.failed());
            sql_statement drop(db_, "DELETE FROM versions WHERE id = ?");
            drop.bind(1, oldest.number(0));
            drop.step();
            if (!drop.ok())
                return drop.failed();
            return true;
        });
        if (const store_failure *failure = std::get_if<store_failure>(&dropped))
            return *failure;
        if (!std::get<bool>(dropped))
            break; // only named versions and each folder's newest are left
    }

    // Contents that no version names any more go, once they are old enough not to be one another
    // process has just kept.
    std::error_code ec;
    const auto oldest_kept = fs::file_time_type::clock::now() - settled_for;
    for (fs::directory_iterator group(objects_, ec), end; !ec && group != end; group.increment(ec)) {
        std::error_code left_ec;
        // A copy that a process ended in the middle of.
        if (path_to_utf8(group->path().filename()).starts_with("incoming-") && group->last_write_time(left_ec) <= oldest_kept && !left_ec) {
            fs::remove(group->path(), left_ec);
            continue;
        }
        for (fs::directory_iterator at(group->path(), ec); !ec && at != end; at.increment(ec)) {
            const std::string object = path_to_utf8(group->path().filename()) + path_to_utf8(at->path().filename());
            std::error_code time_ec;
            if (!is_object_name(object) || at->last_write_time(time_ec) > oldest_kept || time_ec)
                continue;
            sql_statement named(db_, "SELECT 1 FROM version_files WHERE object = ? LIMIT 1");
            named.bind(1, object);
            if (!named.step() && named.ok())
                fs::remove(at->path(), time_ec);
        }
        ec.clear();
    }
    return total();
}
