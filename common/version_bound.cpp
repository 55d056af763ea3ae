// What the kept versions may take: a version named or removed by the designer, the oldest unnamed
// ones dropped past the bound, and contents no version names any more swept from the disk. A
// version removed hands what it alone said to the version after it, so that every other version
// stays whole.
#include "common/version_store.h"

#include "common/program_folder.h"

#include <sqlite3.h>

#include <algorithm>

namespace fs = std::filesystem;

namespace {

// Exactly 64 lower-case hex digits. sweep uses this to leave alone whatever else lies in the
// contents folder.
bool is_object_name(const std::string &name)
{
    return name.size() == 64 && std::all_of(name.begin(), name.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

} // namespace

// Gives false when the folder has no such version. An empty name makes the version unnamed again,
// and so open to being dropped by keep_within.
store_result<bool> version_store::name_version(const std::string &folder, std::int64_t version, const std::string &name)
{
    return in_write_transaction<bool>(db_, [&]() -> store_result<bool> {
        sql_statement change(db_, "UPDATE versions SET name = ? WHERE id = ? AND folder = ?");
        change.bind(1, name).bind(2, version).bind(3, folder);
        change.step();
        if (!change.ok())
            return change.failed();
        // SQLite counts the rows matched by the UPDATE, so setting the name a version already has
        // still gives true.
        return sqlite3_changes(db_) > 0;
    });
}

// Takes one version out of the chain without changing what the others mean. It runs several
// statements that belong together and opens no transaction itself; both callers here run it inside
// one.
std::optional<store_failure> version_store::fold_away(const std::string &folder, std::int64_t version)
{
    sql_statement next(db_, "SELECT MIN(id) FROM versions WHERE folder = ? AND id > ?");
    next.bind(1, folder).bind(2, version);
    // MIN gives a row even when nothing matches, so 0 stands for "no later version". The newest
    // version then goes without handing anything on, as no later one builds on it.
    const std::int64_t after = next.step() ? next.number(0) : 0;
    if (!next.ok())
        return next.failed();
    sql_statement earlier(db_, "SELECT 1 FROM versions WHERE folder = ? AND id < ? LIMIT 1");
    earlier.bind(1, folder).bind(2, version);
    // True when no row came back. That also happens when the query fails, so ok() is asked before
    // `first` is used.
    const bool first = !earlier.step();
    if (!earlier.ok())
        return earlier.failed();
    if (after != 0) {
        // The version after keeps what it said itself; what only this one said becomes its own.
        // Removals need no handing on where nothing came before them.
        sql_statement hand_on(db_, first ? "INSERT INTO version_entries(folder, path, version, object, size)"
                                           " SELECT folder, path, ?3, object, size FROM version_entries e"
                                           " WHERE e.folder = ?1 AND e.version = ?2 AND e.object <> '' AND NOT EXISTS"
                                           " (SELECT 1 FROM version_entries n WHERE n.folder = ?1 AND n.path = e.path AND n.version = ?3)"
                                         : "INSERT INTO version_entries(folder, path, version, object, size)"
                                           " SELECT folder, path, ?3, object, size FROM version_entries e"
                                           " WHERE e.folder = ?1 AND e.version = ?2 AND NOT EXISTS"
                                           " (SELECT 1 FROM version_entries n WHERE n.folder = ?1 AND n.path = e.path AND n.version = ?3)");
        // Say version 3 sets a.css to X and removes b.html, and version 5 sets a.css to Y. With an
        // earlier version 2, folding 3 away leaves 5 with its own Y and adds the removal of
        // b.html. Without one, the removal is not copied.
        hand_on.bind(1, folder).bind(2, version).bind(3, after);
        hand_on.step();
        if (!hand_on.ok())
            return hand_on.failed();
        // The version after is now the folder's first, so its removals have nothing left to
        // remove. This must follow the handing on: a file removed there would otherwise have no
        // entry to stop the INSERT, and would come back.
        if (first) {
            sql_statement removals(db_, "DELETE FROM version_entries WHERE folder = ? AND version = ? AND object = ''");
            removals.bind(1, folder).bind(2, after);
            removals.step();
            if (!removals.ok())
                return removals.failed();
        }
    }
    // Comes after the handing on, which reads the entries deleted here.
    for (const char *sql : {"DELETE FROM version_entries WHERE folder = ? AND version = ?", "DELETE FROM versions WHERE folder = ? AND id = ?"}) {
        sql_statement gone(db_, sql);
        gone.bind(1, folder).bind(2, version);
        gone.step();
        if (!gone.ok())
            return gone.failed();
    }
    return std::nullopt;
}

// Gives false for a version the folder does not have. Only database rows go; the contents stay on
// disk until sweep finds that no entry names them.
store_result<bool> version_store::remove_version(const std::string &folder, std::int64_t version)
{
    return in_write_transaction<bool>(db_, [&]() -> store_result<bool> {
        store_result<bool> known = has_version(folder, version);
        if (!std::holds_alternative<bool>(known) || !std::get<bool>(known))
            return known;
        if (std::optional<store_failure> failed = fold_away(folder, version))
            return *failed;
        return true;
    });
}

// Counts every regular file below the contents folder, unfinished copies included. A file whose
// size cannot be read is left out, and an error in the walk ends it with the sum so far.
std::uint64_t version_store::bytes_on_disk() const
{
    std::uint64_t taken = 0;
    std::error_code ec;
    for (fs::recursive_directory_iterator at(objects_, fs::directory_options::skip_permission_denied, ec), end; !ec && at != end;
         at.increment(ec)) {
        std::error_code size_ec;
        if (at->is_regular_file(size_ec)) {
            const std::uint64_t size = at->file_size(size_ec);
            if (!size_ec)
                taken += size;
        }
    }
    return taken;
}

// Deletes contents that no entry of any folder names, and abandoned copies, but only those last
// written at least `settled_for` ago.
void version_store::sweep(std::chrono::seconds settled_for)
{
    const auto oldest_kept = fs::file_time_type::clock::now() - settled_for;
    // In a write transaction: a keeping in another process checks its contents and records its
    // version in one too, so that nothing is swept between the two.
    in_write_transaction<bool>(db_, [&]() -> store_result<bool> {
        std::error_code ec;
        for (fs::directory_iterator group(objects_, ec), end; !ec && group != end; group.increment(ec)) {
            std::error_code left_ec;
            // A copy that a process ended in the middle of.
            if (path_to_utf8(group->path().filename()).starts_with("incoming-")) {
                if (group->last_write_time(left_ec) <= oldest_kept && !left_ec)
                    fs::remove(group->path(), left_ec);
                continue;
            }
            for (fs::directory_iterator at(group->path(), ec); !ec && at != end; at.increment(ec)) {
                // An object's name is split on disk between its folder and its file; the two
                // joined give the name that version_entries holds.
                const std::string object = path_to_utf8(group->path().filename()) + path_to_utf8(at->path().filename());
                std::error_code time_ec;
                // On failure last_write_time returns the smallest time there is, which would pass
                // for very old, so time_ec is checked as well.
                if (!is_object_name(object) || at->last_write_time(time_ec) > oldest_kept || time_ec)
                    continue;
                sql_statement named(db_, "SELECT 1 FROM version_entries WHERE object = ? LIMIT 1");
                named.bind(1, object);
                // step() is false both for "no row" and for a failed query. Only the first allows
                // deleting; after a failure the file stays.
                if (!named.step() && named.ok())
                    fs::remove(at->path(), time_ec);
            }
            ec.clear();
        }
        return true;
    });
}

// Drops one version at a time and measures again, because a version's contents may be handed on or
// shared and then free no space. Gives the bytes still taken, which can be above the bound when
// nothing more may be dropped.
store_result<std::uint64_t> version_store::keep_within(std::uint64_t bytes, std::chrono::seconds settled_for)
{
    sweep(settled_for);
    for (std::uint64_t taken = bytes_on_disk(); taken > bytes; taken = bytes_on_disk()) {
        store_result<bool> dropped = in_write_transaction<bool>(db_, [&]() -> store_result<bool> {
            // The oldest across all folders. With unnamed versions 1 and 4 in one folder and 2 in
            // another, only 1 qualifies, since 4 and 2 are the newest of their folders.
            sql_statement oldest(db_, "SELECT id, folder FROM versions AS v WHERE name = '' AND id <> (SELECT MAX(id) FROM versions AS w"
                                      " WHERE w.folder = v.folder) ORDER BY created, id LIMIT 1");
            if (!oldest.step())
                return oldest.ok() ? store_result<bool>(false) : store_result<bool>(oldest.failed());
            const std::int64_t id = oldest.number(0);
            const std::string folder = oldest.text(1);
            if (std::optional<store_failure> failed = fold_away(folder, id))
                return *failed;
            return true;
        });
        if (const store_failure *failure = std::get_if<store_failure>(&dropped))
            return *failure;
        if (!std::get<bool>(dropped))
            break; // only named versions and each folder's newest are left
        // Dropping a version removes rows only; this frees the files, so that the next measurement
        // can fall.
        sweep(settled_for);
    }
    return bytes_on_disk();
}
