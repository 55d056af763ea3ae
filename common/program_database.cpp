#include "common/program_database.h"

#include "common/program_folder.h"

#include <sqlite3.h>

#include <memory>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#endif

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
    // 3: every export kept: its versions, and which file of each is which kept content.
    "CREATE TABLE versions(id INTEGER PRIMARY KEY, folder TEXT NOT NULL, created INTEGER NOT NULL, name TEXT NOT NULL DEFAULT '');"
    "CREATE INDEX versions_of_folder ON versions(folder, id);"
    "CREATE TABLE version_files(version INTEGER NOT NULL REFERENCES versions(id) ON DELETE CASCADE, path TEXT NOT NULL,"
    " object TEXT NOT NULL, size INTEGER NOT NULL, modified INTEGER NOT NULL, PRIMARY KEY(version, path));"
    "CREATE INDEX version_files_by_object ON version_files(object);"
    // Whether the folder's servers keep every export; nothing: as they collect remarks.
    "ALTER TABLE folders ADD COLUMN keeps_versions INTEGER;",
    // 4: a version keeps only what differs from the version of its folder before it (a removed
    // file as an empty object), and an id is never given twice.
    "CREATE TABLE versions_kept(id INTEGER PRIMARY KEY AUTOINCREMENT, folder TEXT NOT NULL, created INTEGER NOT NULL,"
    " name TEXT NOT NULL DEFAULT '');"
    "INSERT INTO versions_kept(id, folder, created, name) SELECT id, folder, created, name FROM versions;"
    "CREATE TABLE version_entries(folder TEXT NOT NULL, path TEXT NOT NULL, version INTEGER NOT NULL, object TEXT NOT NULL,"
    " size INTEGER NOT NULL, PRIMARY KEY(folder, path, version)) WITHOUT ROWID;"
    "INSERT INTO version_entries(folder, path, version, object, size)"
    " SELECT v.folder, f.path, f.version, f.object, f.size FROM version_files f JOIN versions v ON v.id = f.version"
    " WHERE NOT EXISTS (SELECT 1 FROM version_files p WHERE p.path = f.path AND p.object = f.object"
    "  AND p.version = (SELECT MAX(w.id) FROM versions w WHERE w.folder = v.folder AND w.id < v.id));"
    "INSERT INTO version_entries(folder, path, version, object, size)"
    " SELECT v.folder, p.path, v.id, '', 0 FROM versions v"
    " JOIN version_files p ON p.version = (SELECT MAX(w.id) FROM versions w WHERE w.folder = v.folder AND w.id < v.id)"
    " WHERE NOT EXISTS (SELECT 1 FROM version_files f WHERE f.version = v.id AND f.path = p.path);"
    "DROP TABLE version_files;"
    "DROP TABLE versions;"
    "ALTER TABLE versions_kept RENAME TO versions;"
    "CREATE INDEX versions_of_folder ON versions(folder, id);"
    "CREATE INDEX version_entries_by_object ON version_entries(object);"
    "CREATE INDEX version_entries_by_version ON version_entries(version);",
    // 5: where a remark's pin is after the exports since it was made, as worked out from the
    // page's widgets, and the contents of the page it was made on and worked out against.
    "ALTER TABLE remarks ADD COLUMN place_state INTEGER NOT NULL DEFAULT 0;"
    "ALTER TABLE remarks ADD COLUMN place_gid TEXT NOT NULL DEFAULT '';"
    "ALTER TABLE remarks ADD COLUMN place_suggestion TEXT NOT NULL DEFAULT '';"
    "ALTER TABLE remarks ADD COLUMN placed_against TEXT NOT NULL DEFAULT '';"
    "ALTER TABLE remarks ADD COLUMN made_against TEXT NOT NULL DEFAULT '';",
    // 6: a folder's options, each under its own name, only those the designer chose (the others
    // are as the window describes them); what the folders table said is moved in, a choice left
    // open ("keeps versions" not chosen) staying open.
    // A setting that is more than on or off is its text (JSON); hence a value of no one type.
    "CREATE TABLE folder_options(folder TEXT NOT NULL, option TEXT NOT NULL, value NOT NULL,"
    " PRIMARY KEY(folder, option)) WITHOUT ROWID;"
    "INSERT INTO folder_options(folder, option, value) SELECT folder, 'collect_remarks', collects FROM folders;"
    "INSERT INTO folder_options(folder, option, value) SELECT folder, 'keep_versions', keeps_versions FROM folders"
    " WHERE keeps_versions IS NOT NULL;",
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

std::optional<store_failure> migrate(sqlite3 *db)
{
    // Whole or not at all: two programs opening a new file at once make its schema once.
    if (auto failed = run_sql(db, "BEGIN IMMEDIATE"))
        return failed;
    int found = -1;
    std::optional<store_failure> failed;
    {
        sql_statement version(db, "PRAGMA user_version");
        found = version.step() ? int(version.number(0)) : -1;
        if (!version.ok())
            failed = version.failed();
    }
    if (!failed && found > SCHEMA_VERSION) {
        failed = store_failure{store_failure::kind::newer, "made by a newer version of the program"};
    } else if (!failed) {
        for (int step = found; step < SCHEMA_VERSION && !failed; ++step)
            failed = run_sql(db, MIGRATIONS[step]);
        if (!failed && found < SCHEMA_VERSION)
            failed = run_sql(db, ("PRAGMA user_version = " + std::to_string(SCHEMA_VERSION)).c_str());
    }
    if (failed) {
        run_sql(db, "ROLLBACK");
        return failed;
    }
    return run_sql(db, "COMMIT");
}

} // namespace

std::optional<store_failure> run_sql(sqlite3 *db, const char *sql)
{
    const int code = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
    if (code != SQLITE_OK)
        return failure_of(db, code);
    return std::nullopt;
}

sql_statement::sql_statement(sqlite3 *db, const char *sql) : db_(db)
{
    code_ = sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr);
}

sql_statement::~sql_statement()
{
    sqlite3_finalize(stmt_);
}

sql_statement &sql_statement::bind(int at, const std::string &text)
{
    if (ok())
        code_ = sqlite3_bind_text(stmt_, at, text.data(), int(text.size()), SQLITE_TRANSIENT);
    return *this;
}

sql_statement &sql_statement::bind(int at, std::int64_t number)
{
    if (ok())
        code_ = sqlite3_bind_int64(stmt_, at, number);
    return *this;
}

bool sql_statement::step()
{
    if (!ok())
        return false;
    const int code = sqlite3_step(stmt_);
    if (code == SQLITE_ROW)
        return true;
    code_ = code == SQLITE_DONE ? SQLITE_OK : code;
    return false;
}

std::int64_t sql_statement::number(int column) const
{
    return sqlite3_column_int64(stmt_, column);
}

std::string sql_statement::text(int column) const
{
    const auto *bytes = reinterpret_cast<const char *>(sqlite3_column_text(stmt_, column));
    return bytes ? std::string(bytes, std::size_t(sqlite3_column_bytes(stmt_, column))) : std::string();
}

bool sql_statement::ok() const
{
    return code_ == SQLITE_OK;
}

store_failure sql_statement::failed() const
{
    return failure_of(db_, code_);
}

store_result<sqlite3 *> open_program_database(const std::filesystem::path &path)
{
    sqlite3 *db = nullptr;
    const int code = sqlite3_open_v2(path_to_utf8(path).c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
    if (code != SQLITE_OK) {
        store_failure failed = failure_of(db, code);
        sqlite3_close(db);
        return failed;
    }
    // Closed again unless it is handed over whole.
    std::unique_ptr<sqlite3, int (*)(sqlite3 *)> owned(db, sqlite3_close);
#ifndef _WIN32
    // It keeps the folders' settings, the group chats' webhooks and the storage's passwords among
    // them, as the user's alone, before a byte is written; its journals take the file's mode.
    for (const char *ending : {"", "-wal", "-shm"})
        ::chmod((path_to_utf8(path) + ending).c_str(), S_IRUSR | S_IWUSR);
#endif
    sqlite3_busy_timeout(db, BUSY_TIMEOUT_MS);
    sqlite3_extended_result_codes(db, 1);
    // A file that is no database says so here, before anything is written to it.
    {
        sql_statement check(db, "PRAGMA schema_version");
        check.step();
        if (!check.ok())
            return check.failed();
    }
    // Readers never wait for a writer, and a write costs no sync of the whole file.
    for (const char *setting : {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=NORMAL", "PRAGMA foreign_keys=ON"}) {
        sql_statement pragma(db, setting);
        pragma.step();
        if (!pragma.ok())
            return pragma.failed();
    }
    if (std::optional<store_failure> failed = migrate(db))
        return *failed;
    return owned.release();
}

std::optional<file_identity> identity_of(const std::filesystem::path &path)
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

