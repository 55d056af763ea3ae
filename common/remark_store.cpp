#include "common/remark_store.h"

#include "common/program_folder.h"

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#endif

#include <algorithm>
#include <map>
#include <optional>
#include <system_error>

namespace {

// Long enough for the window and a few workers to take turns with the file; a write holds it for
// a few milliseconds.
constexpr int BUSY_TIMEOUT_MS = 5000;

// Each step brings the schema from the version before it to its own (its place in the list + 1).
// A step is never changed once released: a new one is added instead.
constexpr const char *MIGRATIONS[] = {
    // 1: folders that collect remarks, the remarks and their replies.
    "CREATE TABLE folders(folder TEXT PRIMARY KEY, collects INTEGER NOT NULL DEFAULT 0);"
    "CREATE TABLE remarks(id INTEGER PRIMARY KEY, folder TEXT NOT NULL, page TEXT NOT NULL, anchor TEXT NOT NULL,"
    " author TEXT NOT NULL, author_kind INTEGER NOT NULL, body TEXT NOT NULL, state INTEGER NOT NULL DEFAULT 0,"
    " created INTEGER NOT NULL, version INTEGER NOT NULL, page_changed INTEGER NOT NULL DEFAULT 0);"
    "CREATE INDEX remarks_of_page ON remarks(folder, page);"
    "CREATE TABLE replies(id INTEGER PRIMARY KEY, remark INTEGER NOT NULL REFERENCES remarks(id) ON DELETE CASCADE,"
    " author TEXT NOT NULL, author_kind INTEGER NOT NULL, body TEXT NOT NULL, created INTEGER NOT NULL);"
    "CREATE INDEX replies_of_remark ON replies(remark);",
    // 2: where the page was shown (a player's page with its fragment) and what it had loaded.
    "ALTER TABLE remarks ADD COLUMN shell TEXT NOT NULL DEFAULT '';"
    "ALTER TABLE remarks ADD COLUMN loads TEXT NOT NULL DEFAULT '';",
};
constexpr int SCHEMA_VERSION = int(std::size(MIGRATIONS));

store_failure failure_of(sqlite3 *db, int code)
{
    store_failure failure;
    failure.text = db ? sqlite3_errmsg(db) : sqlite3_errstr(code);
    switch (code & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED: failure.is = store_failure::kind::busy; break;
    case SQLITE_FULL: failure.is = store_failure::kind::full; break;
    case SQLITE_NOTADB:
    case SQLITE_CORRUPT: failure.is = store_failure::kind::not_a_database; break;
    case SQLITE_READONLY:
    case SQLITE_CANTOPEN:
    case SQLITE_PERM:
    case SQLITE_IOERR:
    case SQLITE_AUTH: failure.is = store_failure::kind::unwritable; break;
    default: failure.is = store_failure::kind::other;
    }
    return failure;
}

// One prepared statement, finalized when it goes.
class statement {
public:
    statement(sqlite3 *db, const char *sql) : db_(db) { code_ = sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr); }
    ~statement() { sqlite3_finalize(stmt_); }
    statement(const statement &) = delete;
    statement &operator=(const statement &) = delete;

    statement &bind(int at, const std::string &text)
    {
        if (ok())
            code_ = sqlite3_bind_text(stmt_, at, text.data(), int(text.size()), SQLITE_TRANSIENT);
        return *this;
    }
    statement &bind(int at, std::int64_t number)
    {
        if (ok())
            code_ = sqlite3_bind_int64(stmt_, at, number);
        return *this;
    }
    // True while there is a row; false at the end or on a failure (then failed() says which).
    bool step()
    {
        if (!ok())
            return false;
        const int code = sqlite3_step(stmt_);
        if (code == SQLITE_ROW)
            return true;
        code_ = code == SQLITE_DONE ? SQLITE_OK : code;
        return false;
    }
    std::int64_t number(int column) const { return sqlite3_column_int64(stmt_, column); }
    std::string text(int column) const
    {
        const auto *bytes = reinterpret_cast<const char *>(sqlite3_column_text(stmt_, column));
        return bytes ? std::string(bytes, std::size_t(sqlite3_column_bytes(stmt_, column))) : std::string();
    }
    bool ok() const { return code_ == SQLITE_OK; }
    store_failure failed() const { return failure_of(db_, code_); }

private:
    sqlite3 *db_;
    sqlite3_stmt *stmt_ = nullptr;
    int code_ = SQLITE_OK;
};

// Runs `sql` (no rows); the failure, if any.
std::optional<store_failure> run(sqlite3 *db, const char *sql)
{
    const int code = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
    if (code != SQLITE_OK)
        return failure_of(db, code);
    return std::nullopt;
}

std::optional<store_failure> migrate(sqlite3 *db)
{
    // Whole or not at all: two programs opening a new file at once make its schema once.
    if (auto failed = run(db, "BEGIN IMMEDIATE"))
        return failed;
    int found = -1;
    std::optional<store_failure> failed;
    {
        statement version(db, "PRAGMA user_version");
        found = version.step() ? int(version.number(0)) : -1;
        if (!version.ok())
            failed = version.failed();
    }
    if (!failed && found > SCHEMA_VERSION) {
        failed = store_failure{store_failure::kind::newer, "made by a newer version of the program"};
    } else if (!failed) {
        for (int step = found; step < SCHEMA_VERSION && !failed; ++step)
            failed = run(db, MIGRATIONS[step]);
        if (!failed && found < SCHEMA_VERSION)
            failed = run(db, ("PRAGMA user_version = " + std::to_string(SCHEMA_VERSION)).c_str());
    }
    if (failed) {
        run(db, "ROLLBACK");
        return failed;
    }
    return run(db, "COMMIT");
}

std::int64_t kind_number(author_kind kind)
{
    return kind == author_kind::designer ? 2 : kind == author_kind::invited ? 1 : 0;
}

author_kind kind_of(std::int64_t number)
{
    return number == 2 ? author_kind::designer : number == 1 ? author_kind::invited : author_kind::visitor;
}

// What a page had loaded, kept as a JSON array of page keys: a name may hold any character.
std::string loads_text(const std::vector<std::string> &loads)
{
    return loads.empty() ? std::string() : nlohmann::json(loads).dump();
}

std::vector<std::string> loads_of(const std::string &text)
{
    std::vector<std::string> loads;
    const nlohmann::json parsed = nlohmann::json::parse(text, nullptr, false);
    if (parsed.is_array())
        for (const nlohmann::json &path : parsed)
            if (path.is_string())
                loads.push_back(path.get<std::string>());
    return loads;
}

} // namespace

std::string remark_folder_key(const std::filesystem::path &folder)
{
    std::error_code ec;
    std::filesystem::path resolved = std::filesystem::weakly_canonical(folder, ec);
    if (ec)
        resolved = folder.lexically_normal();
    std::string key = path_to_utf8(resolved);
    std::replace(key.begin(), key.end(), '\\', '/');
    while (key.size() > 1 && key.back() == '/')
        key.pop_back();
#ifdef _WIN32
    for (char &c : key)
        c = char(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
#endif
    return key;
}

store_result<std::unique_ptr<remark_store>> remark_store::open(const std::filesystem::path &path)
{
    sqlite3 *db = nullptr;
    const int code = sqlite3_open_v2(path_to_utf8(path).c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
    if (code != SQLITE_OK) {
        store_failure failed = failure_of(db, code);
        sqlite3_close(db);
        return failed;
    }
    std::unique_ptr<remark_store> store(new remark_store(db));
    store->path_ = path;
    store->opened_ = identity_of(path);
    sqlite3_busy_timeout(db, BUSY_TIMEOUT_MS);
    sqlite3_extended_result_codes(db, 1);
    // A file that is no database says so here, before anything is written to it.
    {
        statement check(db, "PRAGMA schema_version");
        check.step();
        if (!check.ok())
            return check.failed();
    }
    // Readers never wait for a writer, and a write costs no sync of the whole file.
    for (const char *setting : {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=NORMAL", "PRAGMA foreign_keys=ON"}) {
        statement pragma(db, setting);
        pragma.step();
        if (!pragma.ok())
            return pragma.failed();
    }
    if (std::optional<store_failure> failed = migrate(db))
        return *failed;
    return store;
}

std::optional<remark_store::file_identity> remark_store::identity_of(const std::filesystem::path &path)
{
#ifdef _WIN32
    HANDLE file = CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return std::nullopt;
    BY_HANDLE_FILE_INFORMATION info;
    const bool known = GetFileInformationByHandle(file, &info);
    CloseHandle(file);
    if (!known)
        return std::nullopt;
    return file_identity{info.dwVolumeSerialNumber, (std::uint64_t(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
#else
    struct stat st;
    if (::stat(path.c_str(), &st) != 0)
        return std::nullopt;
    return file_identity{std::uint64_t(st.st_dev), std::uint64_t(st.st_ino)};
#endif
}

bool remark_store::still_at_its_path() const
{
    return opened_ && identity_of(path_) == opened_;
}

remark_store::~remark_store()
{
    sqlite3_close(db_);
}

template <typename T, typename Work> store_result<T> remark_store::in_transaction(Work work)
{
    // IMMEDIATE: the write lock is taken at once, so the busy timeout covers the whole change.
    if (std::optional<store_failure> failed = run(db_, "BEGIN IMMEDIATE"))
        return *failed;
    store_result<T> result = work();
    if (std::holds_alternative<store_failure>(result)) {
        run(db_, "ROLLBACK");
        return result;
    }
    if (std::optional<store_failure> failed = run(db_, "COMMIT")) {
        run(db_, "ROLLBACK");
        return *failed;
    }
    return result;
}

store_result<std::int64_t> remark_store::add_remark(const std::string &folder, const remark &made)
{
    return in_transaction<std::int64_t>([&]() -> store_result<std::int64_t> {
        statement count(db_, "SELECT COUNT(*) FROM remarks WHERE folder = ?");
        count.bind(1, folder);
        const std::int64_t there = count.step() ? count.number(0) : 0;
        if (!count.ok())
            return count.failed();
        if (there >= MOST_REMARKS_PER_FOLDER)
            return store_failure{store_failure::kind::too_many, "too many remarks"};
        statement insert(db_, "INSERT INTO remarks(folder, page, anchor, author, author_kind, body, state, created, version, shell, loads)"
                              " VALUES(?, ?, ?, ?, ?, ?, 0, ?, ?, ?, ?)");
        insert.bind(1, folder).bind(2, made.page).bind(3, made.anchor).bind(4, made.author).bind(5, kind_number(made.kind));
        insert.bind(6, made.text).bind(7, made.created_ms).bind(8, made.version).bind(9, made.shell).bind(10, loads_text(made.loads));
        insert.step();
        if (!insert.ok())
            return insert.failed();
        return std::int64_t(sqlite3_last_insert_rowid(db_));
    });
}

store_result<std::int64_t> remark_store::add_reply(const std::string &folder, std::int64_t remark_id, const remark_reply &made)
{
    return in_transaction<std::int64_t>([&]() -> store_result<std::int64_t> {
        statement there(db_, "SELECT (SELECT COUNT(*) FROM replies WHERE remark = remarks.id) FROM remarks WHERE id = ? AND folder = ?");
        there.bind(1, remark_id).bind(2, folder);
        if (!there.step())
            return there.ok() ? store_result<std::int64_t>(std::int64_t(0)) : store_result<std::int64_t>(there.failed());
        if (there.number(0) >= MOST_REPLIES_PER_REMARK)
            return store_failure{store_failure::kind::too_many, "too many replies"};
        statement insert(db_, "INSERT INTO replies(remark, author, author_kind, body, created) VALUES(?, ?, ?, ?, ?)");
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
    statement change(db, sql);
    int at = 1;
    if (with_value)
        change.bind(at++, value);
    change.bind(at++, remark_id).bind(at, folder);
    change.step();
    if (!change.ok())
        return change.failed();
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

store_result<bool> remark_store::remove(const std::string &folder, std::int64_t remark_id)
{
    return in_transaction<bool>(
        [&] { return change_one(db_, "DELETE FROM remarks WHERE id = ? AND folder = ?", 0, remark_id, folder, false); });
}

store_result<std::vector<remark>> remark_store::remarks_where(const char *condition, const std::string &folder, const std::string *page)
{
    // One read transaction for both queries: the replies belong to the remarks read.
    if (std::optional<store_failure> failed = run(db_, "BEGIN"))
        return *failed;
    const auto done = [this](store_result<std::vector<remark>> result) {
        run(db_, "COMMIT");
        return result;
    };
    const std::string where = std::string(" WHERE folder = ?") + condition;
    statement rows(db_, ("SELECT id, page, anchor, author, author_kind, body, state, created, version, page_changed, shell, loads FROM remarks"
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
        r.version = rows.number(8);
        r.page_changed = rows.number(9) != 0;
        r.shell = rows.text(10);
        r.loads = loads_of(rows.text(11));
        by_id[r.id] = found.size();
        found.push_back(std::move(r));
    }
    if (!rows.ok())
        return done(rows.failed());
    statement replies(db_, ("SELECT remark, id, author, author_kind, body, created FROM replies WHERE remark IN (SELECT id FROM remarks"
                            + where + ") ORDER BY id")
                               .c_str());
    replies.bind(1, folder);
    if (page)
        replies.bind(2, *page);
    while (replies.step()) {
        const auto owner = by_id.find(replies.number(0));
        if (owner == by_id.end())
            continue;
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
    store_result<std::vector<remark>> found = remarks_where(" AND id = CAST(? AS INTEGER)", folder, &id);
    if (const store_failure *failure = std::get_if<store_failure>(&found))
        return *failure;
    std::vector<remark> &one = std::get<std::vector<remark>>(found);
    if (one.empty())
        return std::optional<remark>();
    return std::optional<remark>(std::move(one.front()));
}

store_result<std::string> remark_store::page_of(const std::string &folder, std::int64_t remark_id)
{
    statement page(db_, "SELECT page FROM remarks WHERE id = ? AND folder = ?");
    page.bind(1, remark_id).bind(2, folder);
    const std::string found = page.step() ? page.text(0) : std::string();
    if (!page.ok())
        return page.failed();
    return found;
}

store_result<std::int64_t> remark_store::open_count(const std::string &folder)
{
    statement count(db_, "SELECT COUNT(*) FROM remarks WHERE folder = ? AND state = 0");
    count.bind(1, folder);
    const std::int64_t open = count.step() ? count.number(0) : 0;
    if (!count.ok())
        return count.failed();
    return open;
}

store_result<bool> remark_store::collects(const std::string &folder)
{
    statement row(db_, "SELECT collects FROM folders WHERE folder = ?");
    row.bind(1, folder);
    const bool on = row.step() && row.number(0) != 0;
    if (!row.ok())
        return row.failed();
    return on;
}

store_result<bool> remark_store::set_collects(const std::string &folder, bool on)
{
    return in_transaction<bool>([&]() -> store_result<bool> {
        statement upsert(db_, "INSERT INTO folders(folder, collects) VALUES(?, ?) ON CONFLICT(folder) DO UPDATE SET collects = excluded.collects");
        upsert.bind(1, folder).bind(2, std::int64_t(on ? 1 : 0));
        upsert.step();
        if (!upsert.ok())
            return upsert.failed();
        return true;
    });
}
