/*
 * Stores remarks, their replies and the options of folders in the shared SQLite database. The
 * methods use the folder text exactly as given, so callers must pass the same key each time, as
 * remark_folder_key makes it. Writes go through in_transaction, so a check and the change that
 * rests on it cannot be split by another process; whole remarks are read by remarks_where. A
 * remark that is not in the given folder is no failure: it comes back as 0, false or an empty
 * value.
 */
#include "common/remark_store.h"

#include "common/json_text.h"
#include "common/program_folder.h"

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <algorithm>
#include <map>
#include <optional>
#include <system_error>

namespace {

// These numbers are in the rows of remarks and replies, so they must stay as they are and agree
// with kind_of.
std::int64_t kind_number(author_kind kind)
{
    return kind == author_kind::designer ? 2 : kind == author_kind::invited ? 1 : 0;
}

// A number that kind_number does not write reads back as a visitor.
author_kind kind_of(std::int64_t number)
{
    return number == 2 ? author_kind::designer : number == 1 ? author_kind::invited : author_kind::visitor;
}

// What a page had loaded, kept as a JSON array of page keys: a name may hold any character.
std::string loads_text(const std::vector<std::string> &loads)
{
    // No loads are stored as empty text, which is also the column's default for rows older than
    // the column.
    return loads.empty() ? std::string() : json_text(nlohmann::json(loads));
}

std::vector<std::string> loads_of(const std::string &text)
{
    std::vector<std::string> loads;
    // Parsing without exceptions turns empty or damaged text into a value that is no array, so
    // such a row yields an empty list instead of failing the whole read. Entries that are not
    // strings are skipped.
    const nlohmann::json parsed = nlohmann::json::parse(text, nullptr, false);
    if (parsed.is_array())
        for (const nlohmann::json &path : parsed)
            if (path.is_string())
                loads.push_back(path.get<std::string>());
    return loads;
}

} // namespace

// Rows are found by comparing this text, so every spelling of a folder should lead to one key. A
// change to these steps would leave the rows stored under the old keys unfound.
std::string remark_folder_key(const std::filesystem::path &folder)
{
    std::error_code ec;
    // Resolves links and relative parts, and accepts a folder whose last parts do not exist. If
    // the system reports an error, the path is only tidied as text.
    std::filesystem::path resolved = std::filesystem::weakly_canonical(folder, ec);
    if (ec)
        resolved = folder.lexically_normal();
    std::string key = path_to_utf8(resolved);
    std::replace(key.begin(), key.end(), '\\', '/');
    // "/srv/demo/" becomes "/srv/demo", while "/" alone stays.
    while (key.size() > 1 && key.back() == '/')
        key.pop_back();
#ifdef _WIN32
    // Only A to Z are lowered, so "C:\Demo" becomes "c:/demo"; other letters keep their case.
    for (char &c : key)
        c = char(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
#endif
    return key;
}

store_result<std::unique_ptr<remark_store>> remark_store::open(const std::filesystem::path &path)
{
    store_result<sqlite3 *> opened = open_program_database(path);
    if (const store_failure *failure = std::get_if<store_failure>(&opened))
        return *failure;
    // From here the store owns the connection and closes it in its destructor.
    std::unique_ptr<remark_store> store(new remark_store(std::get<sqlite3 *>(opened)));
    store->path_ = path;
    // Taken after opening, because opening may just have created the file.
    store->opened_ = identity_of(path);
    return store;
}

bool remark_store::still_at_its_path() const
{
    // Without the first test, an identity that could not be read at opening would equal that of a
    // missing file, and the store would seem to be in place.
    return opened_ && identity_of(path_) == opened_;
}

remark_store::~remark_store()
{
    // SQLite refuses to close a connection that still has statements; here each statement is a
    // local of the method that uses it and is gone by now.
    sqlite3_close(db_);
}

template <typename T, typename Work> store_result<T> remark_store::in_transaction(Work work)
{
    // The write lock is taken before work runs. A store_failure returned by work rolls everything
    // back, any other result commits, and the statements made inside work are finalized before
    // either happens.
    return in_write_transaction<T>(db_, std::move(work));
}

store_result<std::int64_t> remark_store::add_remark(const std::string &folder, const remark &made)
{
    return in_transaction<std::int64_t>([&]() -> store_result<std::int64_t> {
        sql_statement count(db_, "SELECT COUNT(*) FROM remarks WHERE folder = ?");
        count.bind(1, folder);
        // COUNT gives a row even for an empty folder, so a step without one is a failure, which
        // the next check reports.
        const std::int64_t there = count.step() ? count.number(0) : 0;
        if (!count.ok())
            return count.failed();
        // Count and insert share one write lock, so two processes cannot both take the last free
        // place.
        if (there >= MOST_REMARKS_PER_FOLDER)
            return store_failure{store_failure::kind::too_many, "too many remarks"};
        // A new remark is open whatever made.state says, and its id and replies are not read from
        // made. The literal 0 for state takes no parameter number, so body is 6 and created is 7;
        // a column added in the middle shifts the binds after it.
        sql_statement insert(db_, "INSERT INTO remarks(folder, page, anchor, author, author_kind, body, state, created, version, shell, loads,"
                              " place_state, place_gid, place_suggestion, placed_against, made_against)"
                              " VALUES(?, ?, ?, ?, ?, ?, 0, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
        insert.bind(1, folder).bind(2, made.page).bind(3, made.anchor).bind(4, made.author).bind(5, kind_number(made.kind));
        insert.bind(6, made.text).bind(7, made.created_ms).bind(8, made.export_time).bind(9, made.shell).bind(10, loads_text(made.loads));
        insert.bind(11, std::int64_t(made.place.is)).bind(12, made.place.gid).bind(13, made.place.suggestion).bind(14, made.place.against);
        insert.bind(15, made.made_against);
        insert.step();
        if (!insert.ok())
            return insert.failed();
        // Read before the transaction ends, since the next insert on this connection would replace
        // it.
        return std::int64_t(sqlite3_last_insert_rowid(db_));
    });
}

store_result<std::int64_t> remark_store::add_reply(const std::string &folder, std::int64_t remark_id, const remark_reply &made)
{
    return in_transaction<std::int64_t>([&]() -> store_result<std::int64_t> {
        // One query answers two questions: no row means the remark is not in this folder, and a
        // row holds the number of its replies, 0 if it has none.
        sql_statement there(db_, "SELECT (SELECT COUNT(*) FROM replies WHERE remark = remarks.id) FROM remarks WHERE id = ? AND folder = ?");
        there.bind(1, remark_id).bind(2, folder);
        // The id 0 tells the caller that there was no such remark; a reply that was stored gets an
        // id from 1 up.
        if (!there.step())
            return there.ok() ? store_result<std::int64_t>(std::int64_t(0)) : store_result<std::int64_t>(there.failed());
        if (there.number(0) >= MOST_REPLIES_PER_REMARK)
            return store_failure{store_failure::kind::too_many, "too many replies"};
        sql_statement insert(db_, "INSERT INTO replies(remark, author, author_kind, body, created) VALUES(?, ?, ?, ?, ?)");
        insert.bind(1, remark_id).bind(2, made.author).bind(3, kind_number(made.kind)).bind(4, made.text).bind(5, made.created_ms);
        insert.step();
        if (!insert.ok())
            return insert.failed();
        return std::int64_t(sqlite3_last_insert_rowid(db_));
    });
}

namespace {

// An UPDATE or DELETE of one remark: whether it was there.
store_result<bool> change_one(sqlite3 *db, const char *sql, std::int64_t value, std::int64_t remark_id, const std::string &folder,
                              bool with_value)
{
    // The SQL must have its placeholders in the order value, id, folder, or id, folder when
    // with_value is false.
    sql_statement change(db, sql);
    int at = 1;
    if (with_value)
        change.bind(at++, value);
    // With a value, id is 2 and folder 3; without one they are 1 and 2. The left call is evaluated
    // before the argument of the right one, so folder gets the raised number.
    change.bind(at++, remark_id).bind(at, folder);
    change.step();
    if (!change.ok())
        return change.failed();
    // SQLite counts the rows that matched, even if the new value equals the old one: resolving a
    // resolved remark again is still true. Replies deleted along with a remark are not counted.
    return sqlite3_changes(db) > 0;
}

} // namespace

store_result<bool> remark_store::set_state(const std::string &folder, std::int64_t remark_id, remark_state state)
{
    return in_transaction<bool>([&] {
        return change_one(db_, "UPDATE remarks SET state = ? WHERE id = ? AND folder = ?", state == remark_state::resolved ? 1 : 0,
                          remark_id, folder, true);
    });
}

store_result<bool> remark_store::set_page_changed(const std::string &folder, std::int64_t remark_id, bool changed)
{
    return in_transaction<bool>([&] {
        return change_one(db_, "UPDATE remarks SET page_changed = ? WHERE id = ? AND folder = ?", changed ? 1 : 0, remark_id,
                          folder, true);
    });
}

store_result<bool> remark_store::set_place(const std::string &folder, std::int64_t remark_id, const remark_place &place)
{
    // Records only where the pin is now and which contents that was worked out against. The
    // anchor, made_against and page_changed stay as they were.
    return in_transaction<bool>([&]() -> store_result<bool> {
        sql_statement change(db_, "UPDATE remarks SET place_state = ?, place_gid = ?, place_suggestion = ?, placed_against = ?"
                                  " WHERE id = ? AND folder = ?");
        change.bind(1, std::int64_t(place.is)).bind(2, place.gid).bind(3, place.suggestion).bind(4, place.against);
        change.bind(5, remark_id).bind(6, folder);
        change.step();
        if (!change.ok())
            return change.failed();
        return sqlite3_changes(db_) > 0;
    });
}

store_result<bool> remark_store::set_anchor(const std::string &folder, std::int64_t remark_id, const std::string &anchor,
                                            const remark_place &place)
{
    return in_transaction<bool>([&]() -> store_result<bool> {
        // A new anchor ties the remark to the current page: place.against goes into both
        // placed_against and made_against, and the page_changed mark is cleared in the same
        // statement, so no reader sees the new anchor with the old mark.
        sql_statement change(db_, "UPDATE remarks SET anchor = ?, place_state = ?, place_gid = ?, place_suggestion = ?, placed_against = ?,"
                                  " made_against = ?, page_changed = 0 WHERE id = ? AND folder = ?");
        change.bind(1, anchor).bind(2, std::int64_t(place.is)).bind(3, place.gid).bind(4, place.suggestion).bind(5, place.against);
        change.bind(6, place.against).bind(7, remark_id).bind(8, folder);
        change.step();
        if (!change.ok())
            return change.failed();
        return sqlite3_changes(db_) > 0;
    });
}

store_result<bool> remark_store::remove(const std::string &folder, std::int64_t remark_id)
{
    // The replies go with the remark through ON DELETE CASCADE, which SQLite obeys only because
    // open_program_database turns foreign_keys on for the connection.
    return in_transaction<bool>(
        [&] { return change_one(db_, "DELETE FROM remarks WHERE id = ? AND folder = ?", 0, remark_id, folder, false); });
}

// Reads the chosen remarks with one query and all their replies with a second, then joins them in
// memory, so the number of queries does not grow with the number of remarks.
store_result<std::vector<remark>> remark_store::remarks_where(const char *condition, const std::string &folder, const std::string *page)
{
    // One read transaction for both queries: the replies belong to the remarks read.
    if (std::optional<store_failure> failed = run_sql(db_, "BEGIN"))
        return *failed;
    // Every return after BEGIN must pass through here; otherwise the connection would stay in the
    // transaction and the next BEGIN on it would fail.
    const auto done = [this](store_result<std::vector<remark>> result) {
        run_sql(db_, "COMMIT");
        return result;
    };
    // The condition becomes part of the SQL text of both queries, so it must be fixed text with at
    // most one placeholder, whose value comes in through page as parameter 2.
    const std::string where = std::string(" WHERE folder = ?") + condition;
    sql_statement rows(db_, ("SELECT id, page, anchor, author, author_kind, body, state, created, version, page_changed, shell, loads,"
                             " place_state, place_gid, place_suggestion, placed_against, made_against FROM remarks"
                         + where + " ORDER BY id")
                            .c_str());
    rows.bind(1, folder);
    if (page)
        rows.bind(2, *page);
    std::vector<remark> found;
    std::map<std::int64_t, std::size_t> by_id;
    while (rows.step()) {
        remark r;
        r.id = rows.number(0);
        r.page = rows.text(1);
        r.anchor = rows.text(2);
        r.author = rows.text(3);
        r.kind = kind_of(rows.number(4));
        r.text = rows.text(5);
        r.state = rows.number(6) == 1 ? remark_state::resolved : remark_state::open;
        r.created_ms = rows.number(7);
        r.export_time = rows.number(8);
        r.page_changed = rows.number(9) != 0;
        r.shell = rows.text(10);
        r.loads = loads_of(rows.text(11));
        const std::int64_t state = rows.number(12);
        // A number outside the known range reads as none. A state numbered above unplaced would be
        // lost here until this bound is raised.
        r.place.is = state >= 0 && state <= std::int64_t(pin_state::unplaced) ? pin_state(state) : pin_state::none;
        r.place.gid = rows.text(13);
        r.place.suggestion = rows.text(14);
        r.place.against = rows.text(15);
        r.made_against = rows.text(16);
        // A position rather than a pointer, because found may move its elements as it grows.
        by_id[r.id] = found.size();
        found.push_back(std::move(r));
    }
    if (!rows.ok())
        return done(rows.failed());
    sql_statement replies(db_, ("SELECT remark, id, author, author_kind, body, created FROM replies WHERE remark IN (SELECT id FROM remarks"
                            + where + ") ORDER BY id")
                               .c_str());
    replies.bind(1, folder);
    if (page)
        replies.bind(2, *page);
    while (replies.step()) {
        const auto owner = by_id.find(replies.number(0));
        if (owner == by_id.end())
            continue;
        // The replies come ordered by id over all remarks, so those of each remark are in that
        // order too.
        found[owner->second].replies.push_back(
            {replies.number(1), replies.text(2), kind_of(replies.number(3)), replies.text(4), replies.number(5)});
    }
    if (!replies.ok())
        return done(replies.failed());
    return done(std::move(found));
}

store_result<std::vector<remark>> remark_store::remarks_of_page(const std::string &folder, const std::string &page)
{
    return remarks_where(" AND page = ?", folder, &page);
}

store_result<std::vector<remark>> remark_store::remarks_of_folder(const std::string &folder)
{
    return remarks_where("", folder, nullptr);
}

store_result<std::optional<remark>> remark_store::remark_by_id(const std::string &folder, std::int64_t remark_id)
{
    const std::string id = std::to_string(remark_id);
    // The id travels as text in the page argument, since remarks_where binds its second value as
    // text; CAST makes it a number again.
    store_result<std::vector<remark>> found = remarks_where(" AND id = CAST(? AS INTEGER)", folder, &id);
    if (const store_failure *failure = std::get_if<store_failure>(&found))
        return *failure;
    std::vector<remark> &one = std::get<std::vector<remark>>(found);
    // No such remark in this folder is a success with an empty optional, apart from a failure of
    // the database.
    if (one.empty())
        return std::optional<remark>();
    return std::optional<remark>(std::move(one.front()));
}

store_result<std::string> remark_store::page_of(const std::string &folder, std::int64_t remark_id)
{
    sql_statement page(db_, "SELECT page FROM remarks WHERE id = ? AND folder = ?");
    page.bind(1, remark_id).bind(2, folder);
    // Empty text means that the folder has no such remark.
    const std::string found = page.step() ? page.text(0) : std::string();
    if (!page.ok())
        return page.failed();
    return found;
}

store_result<std::int64_t> remark_store::open_count(const std::string &folder)
{
    // 0 is the open state, as add_remark and set_state write it.
    sql_statement count(db_, "SELECT COUNT(*) FROM remarks WHERE folder = ? AND state = 0");
    count.bind(1, folder);
    const std::int64_t open = count.step() ? count.number(0) : 0;
    if (!count.ok())
        return count.failed();
    return open;
}

store_result<std::optional<bool>> remark_store::folder_option(const std::string &folder, const std::string &option)
{
    sql_statement row(db_, "SELECT value FROM folder_options WHERE folder = ? AND option = ?");
    row.bind(1, folder).bind(2, option);
    // Stays empty when no row exists, so the caller can tell an option never chosen from one
    // turned off.
    std::optional<bool> on;
    if (row.step())
        on = row.number(0) != 0;
    if (!row.ok())
        return row.failed();
    return on;
}

store_result<bool> remark_store::set_folder_option(const std::string &folder, const std::string &option, bool on)
{
    return in_transaction<bool>([&]() -> store_result<bool> {
        // The conflict clause rests on the table's primary key of folder and option, so a second
        // choice overwrites the first.
        sql_statement upsert(db_, "INSERT INTO folder_options(folder, option, value) VALUES(?, ?, ?)"
                                  " ON CONFLICT(folder, option) DO UPDATE SET value = excluded.value");
        upsert.bind(1, folder).bind(2, option).bind(3, std::int64_t(on ? 1 : 0));
        upsert.step();
        if (!upsert.ok())
            return upsert.failed();
        return true;
    });
}

store_result<std::vector<std::string>> remark_store::folder_setting_texts(const std::string &option)
{
    // Gives the texts alone, in the order of their folders; a caller that needs the folder must
    // find it in the text itself.
    sql_statement rows(db_, "SELECT value FROM folder_options WHERE option = ? ORDER BY folder");
    rows.bind(1, option);
    std::vector<std::string> texts;
    while (rows.step())
        texts.push_back(rows.text(0));
    if (!rows.ok())
        return rows.failed();
    return texts;
}

store_result<bool> remark_store::set_folder_setting_texts(const std::string &option, const std::vector<std::pair<std::string, std::string>> &texts)
{
    return in_transaction<bool>([&]() -> store_result<bool> {
        // The list replaces the option for all folders: a folder missing from texts loses its
        // setting, and an empty list clears them all. If a later insert fails, the rollback brings
        // the deleted rows back.
        sql_statement forget(db_, "DELETE FROM folder_options WHERE option = ?");
        forget.bind(1, option);
        forget.step();
        if (!forget.ok())
            return forget.failed();
        for (const auto &[folder, text] : texts) {
            // If a folder is listed twice, the later text wins instead of breaking the primary key
            // and undoing the whole change.
            sql_statement keep(db_, "INSERT OR REPLACE INTO folder_options(folder, option, value) VALUES(?, ?, ?)");
            keep.bind(1, folder).bind(2, option).bind(3, text);
            keep.step();
            if (!keep.ok())
                return keep.failed();
        }
        return true;
    });
}
