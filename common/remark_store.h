#pragma once
// Review remarks that colleagues pin on a prototype's pages, with their replies, kept in one SQLite
// database in the program folder ("plorin.review"). The window and every worker use it at once:
// write-ahead logging, a busy timeout, every change in a transaction of its own, and a schema
// version with the steps that bring an older file up to date.
#include "common/program_database.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

struct sqlite3;

inline constexpr const char *REMARK_STORE_FILE_NAME = PROGRAM_DATABASE_FILE_NAME;

// Bounds that keep one folder's remarks readable, and the file from growing without end.
inline constexpr std::int64_t MOST_REMARKS_PER_FOLDER = 5000;
inline constexpr std::int64_t MOST_REPLIES_PER_REMARK = 500;

enum class remark_state { open, resolved };
// Who wrote it: a colleague who typed a name on an open server, an invited person (named by
// their key), or the designer from the window.
enum class author_kind { visitor, invited, designer };

struct remark_reply {
    std::int64_t id = 0;
    std::string author;
    author_kind kind = author_kind::visitor;
    std::string text;
    std::int64_t created_ms = 0; // Unix time in milliseconds
};

// Where a remark's pin is, kept by its widget: on it as it was, on it changed as a person would
// see it, or not placed (its widget gone, or not told apart from a twin); none for a pin kept by
// where it was clicked alone (a page without generated ids, or a remark from before).
enum class pin_state { none, attached, changed, unplaced };

struct remark_place {
    pin_state is = pin_state::none;
    std::string gid;        // the widget's generated id now
    std::string suggestion; // unplaced: a widget that looks like it, offered and never taken
    // The page's contents (and its data file's) this was worked out against.
    std::string against;
    bool operator==(const remark_place &) const = default;
};

struct remark {
    std::int64_t id = 0;
    // The page's path on the server ("/start.html", "/sub/page.html").
    std::string page;
    // Where the pin stands, as the page's script described it (a JSON object).
    std::string anchor;
    std::string author;
    author_kind kind = author_kind::visitor;
    std::string text;
    remark_state state = remark_state::open;
    std::int64_t created_ms = 0;
    // When the export it was made on was made (the Unix time of the folder's newest change then).
    std::int64_t export_time = 0;
    // The page's script no longer finds the element it was pinned to.
    bool page_changed = false;
    // Where the page was shown when the remark was made: a player's own page with its fragment
    // ("/start.html#p=首页"), empty when the page was opened on its own.
    std::string shell;
    // The page keys of what the page had loaded from its server (styles, scripts, images).
    std::vector<std::string> loads;
    std::vector<remark_reply> replies;
    remark_place place;
    // The page's contents when it was made: a place worked out against others is after a re-export.
    std::string made_against;
};

// A folder as remarks are keyed by it: where its path leads, with forward slashes (and in lower
// case on Windows, whose paths ignore case), the same from the window and from a worker.
std::string remark_folder_key(const std::filesystem::path &folder);

class remark_store {
public:
    // Opens the database at `path`, making it (and bringing its schema up to date) as needed.
    static store_result<std::unique_ptr<remark_store>> open(const std::filesystem::path &path);

    // Whether the file at its path is still the one it opened. A file deleted, or replaced by
    // another, under an open database would take remarks that no one else ever reads: whoever
    // holds it looks before each use, and opens the path anew when this is false.
    bool still_at_its_path() const;
    ~remark_store();
    remark_store(const remark_store &) = delete;
    remark_store &operator=(const remark_store &) = delete;

    // The new remark's id.
    store_result<std::int64_t> add_remark(const std::string &folder, const remark &made);
    // The new reply's id; 0 when the remark is not there (deleted meanwhile).
    store_result<std::int64_t> add_reply(const std::string &folder, std::int64_t remark_id, const remark_reply &made);
    // False when the remark is not there.
    store_result<bool> set_state(const std::string &folder, std::int64_t remark_id, remark_state state);
    store_result<bool> set_page_changed(const std::string &folder, std::int64_t remark_id, bool changed);
    store_result<bool> set_place(const std::string &folder, std::int64_t remark_id, const remark_place &place);
    // A pin placed anew by a colleague: its anchor, and its place as made.
    store_result<bool> set_anchor(const std::string &folder, std::int64_t remark_id, const std::string &anchor, const remark_place &place);
    store_result<bool> remove(const std::string &folder, std::int64_t remark_id);

    // With their replies, oldest first.
    store_result<std::vector<remark>> remarks_of_page(const std::string &folder, const std::string &page);
    store_result<std::vector<remark>> remarks_of_folder(const std::string &folder);
    // One remark with its replies; nothing when it is not there.
    store_result<std::optional<remark>> remark_by_id(const std::string &folder, std::int64_t remark_id);
    // The page a remark is on; empty when it is not there.
    store_result<std::string> page_of(const std::string &folder, std::int64_t remark_id);
    store_result<std::int64_t> open_count(const std::string &folder);

    // A folder's option as the designer chose it, by its name; nothing when never chosen.
    store_result<std::optional<bool>> folder_option(const std::string &folder, const std::string &option);
    store_result<bool> set_folder_option(const std::string &folder, const std::string &option, bool on);
    // A setting that is more than on or off, kept as text for every folder that has it: all of
    // them, and all replaced at once (folder key, text).
    store_result<std::vector<std::string>> folder_setting_texts(const std::string &option);
    store_result<bool> set_folder_setting_texts(const std::string &option, const std::vector<std::pair<std::string, std::string>> &texts);

private:
    explicit remark_store(sqlite3 *db) : db_(db) {}
    template <typename T, typename Work> store_result<T> in_transaction(Work work);
    store_result<std::vector<remark>> remarks_where(const char *condition, const std::string &folder, const std::string *page);

    sqlite3 *db_;
    std::filesystem::path path_;
    std::optional<file_identity> opened_;
};
