#include "common/version_store.h"

#include "common/program_folder.h"
#include "common/secure_random.h"

#include <sqlite3.h>

#include <algorithm>
#include <fstream>
#include <map>

namespace fs = std::filesystem;

namespace {

// Ways a keeping may have to begin again: a content swept away between its check and the
// version's record, by another process's clean-up.
constexpr int KEEP_TRIES = 3;

std::int64_t now_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

enum class copy_result { copied, changed, no_space };

// Copies `file` into `objects` under its SHA-256, which must be the one `expected` has, as must
// its size and time before and after: nothing otherwise, so that nothing torn, and nothing but
// what was read, is ever kept.
copy_result copy_in(const fs::path &file, const fs::path &objects, const file_content &expected)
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
        const fs::space_info space = fs::space(objects, ec);
        return !ec && space.available < expected.size + 1024 * 1024 ? copy_result::no_space : copy_result::changed;
    }
    const std::string &name = copied->sha256;
    const fs::path kept = objects / name.substr(0, 2) / name.substr(2);
    fs::create_directories(kept.parent_path(), ec);
    fs::rename(incoming, kept, ec);
    if (ec) {
        // Another process kept the same content meanwhile: theirs serves.
        fs::remove(incoming, ec);
        if (!fs::exists(kept, ec))
            return copy_result::changed;
    }
    return copy_result::copied;
}

// A content about to be named by a version is made young again, so that a clean-up (this
// process's or another's) takes it for one just kept; false when it is not there.
bool refresh_age(const fs::path &object)
{
    std::error_code ec;
    fs::last_write_time(object, fs::file_time_type::clock::now(), ec);
    return !ec;
}

bool same_files(const std::vector<kept_file> &a, const std::vector<kept_file> &b)
{
    return a.size() == b.size()
        && std::equal(a.begin(), a.end(), b.begin(), [](const kept_file &x, const kept_file &y) { return x.path == y.path && x.object == y.object; });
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

store_result<bool> version_store::has_version(const std::string &folder, std::int64_t version)
{
    sql_statement row(db_, "SELECT 1 FROM versions WHERE id = ? AND folder = ?");
    row.bind(1, version).bind(2, folder);
    const bool found = row.step();
    if (!row.ok())
        return row.failed();
    return found;
}

// A version's files are, for each path, its folder's newest row at or before the version; an
// empty object there is a file removed.
store_result<std::vector<kept_file>> version_store::files_of(std::int64_t version)
{
    sql_statement rows(db_, "SELECT e.path, e.object, e.size FROM version_entries e"
                            " WHERE e.folder = (SELECT folder FROM versions WHERE id = ?1)"
                            " AND e.version = (SELECT MAX(x.version) FROM version_entries x"
                            "  WHERE x.folder = e.folder AND x.path = e.path AND x.version <= ?1)"
                            " AND e.object <> '' ORDER BY e.path");
    rows.bind(1, version);
    std::vector<kept_file> files;
    while (rows.step())
        files.push_back({rows.text(0), rows.text(1), std::uint64_t(rows.number(2))});
    if (!rows.ok())
        return rows.failed();
    return files;
}

store_result<std::optional<kept_file>> version_store::file_in(std::int64_t version, const std::string &path)
{
    sql_statement row(db_, "SELECT object, size FROM version_entries WHERE folder = (SELECT folder FROM versions WHERE id = ?1)"
                           " AND path = ?2 AND version <= ?1 ORDER BY version DESC LIMIT 1");
    row.bind(1, version).bind(2, path);
    std::optional<kept_file> found;
    if (row.step() && !row.text(0).empty())
        found = kept_file{path, row.text(0), std::uint64_t(row.number(1))};
    if (!row.ok())
        return row.failed();
    return found;
}

store_result<std::vector<std::string>> version_store::members_in(std::int64_t version, const std::string &folder)
{
    store_result<std::vector<kept_file>> files = files_of(version);
    if (const store_failure *failure = std::get_if<store_failure>(&files))
        return *failure;
    std::vector<std::string> names;
    for (const kept_file &file : std::get<std::vector<kept_file>>(files)) {
        if (!file.path.starts_with(folder))
            continue;
        const std::string rest = file.path.substr(folder.size());
        const std::size_t slash = rest.find('/');
        std::string name = slash == std::string::npos ? rest : rest.substr(0, slash + 1);
        if (!name.empty() && (names.empty() || names.back() != name))
            names.push_back(std::move(name));
    }
    return names;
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
    const std::int64_t started_ms = now_ms();
    std::vector<kept_file> files;
    for (const auto &[path, content] : known)
        files.push_back({path, content.sha256, content.size});
    for (int tries = 0; tries < KEEP_TRIES; ++tries) {
        // Contents kept already are not read again; the rest are copied in, each checked to be
        // what was read. Short of space, what no version needs goes first.
        for (const auto &[path, content] : known) {
            if (refresh_age(object_file(content.sha256)))
                continue;
            copy_result copied = copy_in(root / path_from_utf8(path), objects_, content);
            if (copied == copy_result::no_space) {
                sweep(std::chrono::seconds(0));
                copied = copy_in(root / path_from_utf8(path), objects_, content);
            }
            if (copied == copy_result::no_space)
                return kept_outcome{kept_outcome::state::no_space, 0};
            if (copied != copy_result::copied)
                return kept_outcome{kept_outcome::state::unsettled, 0};
        }
        // The folder still holds what was read: else this would be a version it never had, part
        // one export and part the next.
        for (const auto &[path, content] : known)
            if (!unchanged_since(root / path_from_utf8(path), content))
                return kept_outcome{kept_outcome::state::unsettled, 0};
        store_result<kept_outcome> outcome = record(folder, files, started_ms);
        const kept_outcome *done = std::get_if<kept_outcome>(&outcome);
        if (!done || done->id != 0)
            return outcome;
    }
    return kept_outcome{kept_outcome::state::unsettled, 0};
}

store_result<kept_outcome> version_store::record(const std::string &folder, const std::vector<kept_file> &files, std::int64_t started_ms)
{
    return in_write_transaction<kept_outcome>(db_, [&]() -> store_result<kept_outcome> {
        // Every content is there now that no clean-up can run: one that went between its check
        // and here is copied in again (an id of 0 says so).
        for (const kept_file &file : files)
            if (!fs::exists(object_file(file.object)))
                return kept_outcome{kept_outcome::state::unsettled, 0};
        // The newest version, perhaps kept by another server of the same folder meanwhile: one
        // export is one version.
        sql_statement newer(db_, "SELECT MAX(id) FROM versions WHERE folder = ?");
        newer.bind(1, folder);
        const std::int64_t newest = newer.step() ? newer.number(0) : 0;
        if (!newer.ok())
            return newer.failed();
        std::map<std::string, kept_file> before;
        if (newest != 0) {
            store_result<std::vector<kept_file>> theirs = files_of(newest);
            if (const store_failure *failure = std::get_if<store_failure>(&theirs))
                return *failure;
            if (same_files(std::get<std::vector<kept_file>>(theirs), files))
                return kept_outcome{kept_outcome::state::unchanged, newest};
            for (kept_file &file : std::get<std::vector<kept_file>>(theirs))
                before.emplace(file.path, std::move(file));
        }
        sql_statement insert(db_, "INSERT INTO versions(folder, created) VALUES(?, ?)");
        insert.bind(1, folder).bind(2, started_ms);
        insert.step();
        if (!insert.ok())
            return insert.failed();
        const std::int64_t id = sqlite3_last_insert_rowid(db_);
        const auto row = [&](const std::string &path, const std::string &object, std::uint64_t size) -> std::optional<store_failure> {
            sql_statement one(db_, "INSERT INTO version_entries(folder, path, version, object, size) VALUES(?, ?, ?, ?, ?)");
            one.bind(1, folder).bind(2, path).bind(3, id).bind(4, object).bind(5, std::int64_t(size));
            one.step();
            return one.ok() ? std::nullopt : std::optional<store_failure>(one.failed());
        };
        // Only what differs from the version before: changed and new files, and those gone.
        for (const kept_file &file : files) {
            const auto then = before.find(file.path);
            if (then != before.end() && then->second.object == file.object) {
                before.erase(then);
                continue;
            }
            if (then != before.end())
                before.erase(then);
            if (std::optional<store_failure> failed = row(file.path, file.object, file.size))
                return *failed;
        }
        for (const auto &[path, gone] : before)
            if (std::optional<store_failure> failed = row(path, "", 0))
                return *failed;
        return kept_outcome{kept_outcome::state::kept, id};
    });
}
