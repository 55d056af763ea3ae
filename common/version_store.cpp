#include "common/version_store.h"

#include "common/program_folder.h"
#include "common/secure_random.h"

#include <QCryptographicHash>

#include <sqlite3.h>

#include <algorithm>
#include <fstream>
#include <map>

namespace fs = std::filesystem;

namespace {

// A file read while it is being written is read again, a few times, before keeping waits.
constexpr int READ_TRIES = 3;
constexpr std::size_t PIECE = 256 * 1024;

// A file's size and time are trusted to say it did not change only when the time is older than
// the version it is compared with by this much: a file rewritten in the same tick of the file
// system's clock as the version was taken (the same size, the same time) is read again.
constexpr std::int64_t TRUSTED_AFTER_MS = 2000;

struct file_facts {
    std::uint64_t size = 0;
    std::int64_t modified = 0;
    std::int64_t modified_ms = 0; // the same time, in Unix milliseconds
    bool operator==(const file_facts &) const = default;
};

std::optional<file_facts> facts_of(const fs::path &file)
{
    std::error_code ec;
    const std::uint64_t size = fs::file_size(file, ec);
    if (ec)
        return std::nullopt;
    const auto modified = fs::last_write_time(file, ec);
    if (ec)
        return std::nullopt;
    const auto unix_time = std::chrono::file_clock::to_sys(modified);
    return file_facts{size, std::int64_t(modified.time_since_epoch().count()),
                      std::int64_t(std::chrono::duration_cast<std::chrono::milliseconds>(unix_time.time_since_epoch()).count())};
}

std::int64_t now_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

bool is_object_name(const std::string &name)
{
    return name.size() == 64 && std::all_of(name.begin(), name.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Copies `file` into `objects` under the SHA-256 of what was read, and names it; nothing when the
// file changed while it was read (its size or time is not what `before` says), so that nothing
// torn is ever kept.
std::optional<std::string> copy_in(const fs::path &file, const fs::path &objects, const file_facts &before)
{
    std::error_code ec;
    fs::create_directories(objects, ec);
    const fs::path incoming = objects / ("incoming-" + new_link_key());
    QCryptographicHash hash(QCryptographicHash::Sha256);
    {
        std::ifstream in(file, std::ios::binary);
        std::ofstream out(incoming, std::ios::binary | std::ios::trunc);
        if (!in || !out)
            return std::nullopt;
        std::string piece(PIECE, '\0');
        while (in) {
            in.read(piece.data(), std::streamsize(piece.size()));
            const std::streamsize got = in.gcount();
            if (got <= 0)
                break;
            hash.addData(QByteArrayView(piece.data(), qsizetype(got)));
            out.write(piece.data(), got);
        }
        if (in.bad() || !out.flush()) {
            out.close();
            fs::remove(incoming, ec);
            return std::nullopt;
        }
    }
    const std::optional<file_facts> after = facts_of(file);
    if (!after || *after != before || fs::file_size(incoming, ec) != before.size) {
        fs::remove(incoming, ec);
        return std::nullopt;
    }
    const std::string name = hash.result().toHex().toStdString();
    const fs::path kept = objects / name.substr(0, 2) / name.substr(2);
    if (fs::exists(kept, ec)) {
        fs::remove(incoming, ec);
        return name;
    }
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
    // The newest version kept: a file whose size and time are as it says is not read again.
    std::map<std::string, kept_file> newest;
    std::int64_t newest_taken_ms = 0;
    std::int64_t newest_id = 0;
    {
        store_result<std::vector<kept_version>> kept = versions(folder);
        if (const store_failure *failure = std::get_if<store_failure>(&kept))
            return *failure;
        const std::vector<kept_version> &all = std::get<std::vector<kept_version>>(kept);
        if (!all.empty()) {
            newest_taken_ms = all.back().created_ms;
            newest_id = all.back().id;
            store_result<std::vector<kept_file>> files = files_of(all.back().id);
            if (const store_failure *failure = std::get_if<store_failure>(&files))
                return *failure;
            for (kept_file &file : std::get<std::vector<kept_file>>(files))
                newest.emplace(file.path, std::move(file));
        }
    }

    // When the walk began: a file written after it may not be read as it was then.
    const std::int64_t started_ms = now_ms();
    std::vector<kept_file> files;
    std::error_code ec;
    fs::recursive_directory_iterator at(root, fs::directory_options::skip_permission_denied, ec), end;
    if (ec)
        return store_failure{store_failure::kind::unwritable, ec.message()};
    for (; at != end; at.increment(ec)) {
        if (ec)
            return store_failure{store_failure::kind::other, ec.message()};
        std::error_code type_ec;
        if (at->is_symlink(type_ec) || !at->is_regular_file(type_ec))
            continue;
        std::string path = path_to_utf8(at->path().lexically_relative(root));
        std::replace(path.begin(), path.end(), '\\', '/');
        std::optional<std::string> object;
        std::optional<file_facts> facts;
        for (int tries = 0; tries < READ_TRIES && !object; ++tries) {
            facts = facts_of(at->path());
            if (!facts)
                break; // gone meanwhile: not part of this version
            const auto known = newest.find(path);
            if (known != newest.end() && known->second.size == facts->size && known->second.modified == facts->modified
                && facts->modified_ms < newest_taken_ms - TRUSTED_AFTER_MS && fs::exists(object_file(known->second.object), type_ec))
                object = known->second.object;
            else
                object = copy_in(at->path(), objects_, *facts);
        }
        if (!facts)
            continue;
        if (!object)
            return kept_outcome{kept_outcome::state::unsettled, 0};
        files.push_back({std::move(path), std::move(*object), facts->size, facts->modified});
    }
    std::sort(files.begin(), files.end(), [](const kept_file &a, const kept_file &b) { return a.path < b.path; });

    const auto same_as = [&files](const std::vector<kept_file> &kept) {
        return kept.size() == files.size() && std::equal(kept.begin(), kept.end(), files.begin(), [](const kept_file &a, const kept_file &b) {
                   return a.path == b.path && a.object == b.object;
               });
    };
    std::vector<kept_file> newest_files;
    for (const auto &[path, file] : newest)
        newest_files.push_back(file);
    if (!newest.empty() && same_as(newest_files))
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
