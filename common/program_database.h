#pragma once
// The program folder's database ("plorin.review"): one SQLite file that the window and every
// worker use at once, for remarks and for the versions of exports. Write-ahead logging, a busy
// timeout, every change in a transaction of its own, and a schema version with the steps that
// bring an older file up to date, the same for whoever opens it first.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

struct sqlite3;
struct sqlite3_stmt;

inline constexpr const char *PROGRAM_DATABASE_FILE_NAME = "plorin.review";

// Why the store could not do what was asked, in the kinds a page and the window tell apart, with
// SQLite's own words.
struct store_failure {
    enum class kind {
        busy,           // another process held the file past the busy timeout
        full,           // the disk is full
        not_a_database, // the file is something else, or damaged
        unwritable,     // it cannot be opened or written (rights, a read-only disk)
        too_many,       // past the bound of remarks of a folder, or replies of a remark
        newer,          // made by a newer program, whose schema this one does not know
        other,
    };
    kind is = kind::other;
    std::string text;
};

template <typename T> using store_result = std::variant<T, store_failure>;

// Opens the database at `path`, making it and bringing its schema up to date as needed.
store_result<sqlite3 *> open_program_database(const std::filesystem::path &path);

// Which file a path names now: its volume and its number there; nothing when there is none. A file
// deleted, or replaced by another, under an open database would take what no one else ever reads:
// whoever holds it compares before each use, and opens the path anew when they differ.
struct file_identity {
    std::uint64_t volume = 0;
    std::uint64_t index = 0;
    bool operator==(const file_identity &) const = default;
};
std::optional<file_identity> identity_of(const std::filesystem::path &path);

// One prepared statement, finalized when it goes.
class sql_statement {
public:
    sql_statement(sqlite3 *db, const char *sql);
    ~sql_statement();
    sql_statement(const sql_statement &) = delete;
    sql_statement &operator=(const sql_statement &) = delete;

    sql_statement &bind(int at, const std::string &text);
    sql_statement &bind(int at, std::int64_t number);
    // True while there is a row; false at the end or on a failure (then failed() says which).
    bool step();
    std::int64_t number(int column) const;
    std::string text(int column) const;
    bool ok() const;
    store_failure failed() const;

private:
    sqlite3 *db_;
    sqlite3_stmt *stmt_ = nullptr;
    int code_ = 0;
};

// Runs `sql` (no rows); the failure, if any.
std::optional<store_failure> run_sql(sqlite3 *db, const char *sql);

// Runs `work` in a transaction that takes the write lock at once (so the busy timeout covers the
// whole change): committed when it succeeds, rolled back when it fails.
template <typename T, typename Work> store_result<T> in_write_transaction(sqlite3 *db, Work work)
{
    if (std::optional<store_failure> failed = run_sql(db, "BEGIN IMMEDIATE"))
        return *failed;
    store_result<T> result = work();
    if (std::holds_alternative<store_failure>(result)) {
        run_sql(db, "ROLLBACK");
        return result;
    }
    if (std::optional<store_failure> failed = run_sql(db, "COMMIT")) {
        run_sql(db, "ROLLBACK");
        return *failed;
    }
    return result;
}
