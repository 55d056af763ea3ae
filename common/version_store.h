#pragma once
// Every export of a folder, kept: a new version is the folder as it settled after a change. The
// files' contents are kept by their SHA-256 in a folder of the program folder ("plorin.versions"),
// so that a file that did not change is stored once whatever the number of versions; the program
// folder's database keeps, for each version, only what differs from the version of its folder
// before it (a file changed, added, or removed), so that a version where one page changed costs
// that page's row. Keeping a version copies in only contents not kept yet, each checked to be what
// the worker read, and the folder checked to still be that: never a version torn, or part one
// export and part the next. Bounded on disk: contents no version names go, then the oldest
// unnamed versions; named ones stay until the designer deletes them.
#include "common/file_content.h"
#include "common/program_database.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

inline constexpr const char *VERSION_OBJECTS_FOLDER_NAME = "plorin.versions";

struct kept_version {
    std::int64_t id = 0;
    std::int64_t created_ms = 0;
    std::string name; // empty unless the designer named it
};

struct kept_file {
    std::string path;   // below the folder, UTF-8, forward slashes
    std::string object; // the SHA-256 of its content, in hex
    std::uint64_t size = 0;
};

// What keeping a version did.
struct kept_outcome {
    enum class state {
        kept,      // a new version: `id`
        unchanged, // the folder is as the newest version kept (`id`; kept by another server of it, maybe): nothing new
        unsettled, // a file changed while it was kept: nothing kept now, ask again once the folder settles
        no_space,  // the disk is full, even after what could go went: nothing kept now
    };
    state is = state::unchanged;
    std::int64_t id = 0;
};

class version_store {
public:
    // `database`: the program folder's database; `objects`: where contents are kept.
    static store_result<std::unique_ptr<version_store>> open(const std::filesystem::path &database, std::filesystem::path objects);
    ~version_store();
    version_store(const version_store &) = delete;
    version_store &operator=(const version_store &) = delete;

    // Keeps the files below `root`, as `known` read them, as a version of `folder` (a folder key,
    // as remarks are keyed).
    store_result<kept_outcome> keep_version(const std::string &folder, const std::filesystem::path &root, const folder_snapshot &known);
    // The same, reading the files first.
    store_result<kept_outcome> keep_version(const std::string &folder, const std::filesystem::path &root);

    // Oldest first.
    store_result<std::vector<kept_version>> versions(const std::string &folder);
    // Every file of a version, by path.
    store_result<std::vector<kept_file>> files_of(std::int64_t version);
    // Whether `version` is one of the folder's.
    store_result<bool> has_version(const std::string &folder, std::int64_t version);
    // One file of a version; nothing when it has none at `path`.
    store_result<std::optional<kept_file>> file_in(std::int64_t version, const std::string &path);
    // What a version holds one level below `folder` ("sub/", or "" for its top): names, a
    // folder's ending in "/"; empty when there is no such folder.
    store_result<std::vector<std::string>> members_in(std::int64_t version, const std::string &folder);
    // Where the content of `object` is kept.
    std::filesystem::path object_file(const std::string &object) const;
    // A kept file's content; nothing when it is larger than `largest` or cannot be read.
    std::optional<std::string> content_of(const kept_file &file, std::uint64_t largest) const;

    // False when there is no such version of the folder.
    store_result<bool> name_version(const std::string &folder, std::int64_t version, const std::string &name);
    store_result<bool> remove_version(const std::string &folder, std::int64_t version);

    // Removes the contents that no version names and that are older than `settled_for` (another
    // process may be about to name one it just kept), then drops the oldest unnamed versions (never
    // a folder's newest) until what the contents folder holds on disk is at most `bytes`; what it
    // holds then.
    store_result<std::uint64_t> keep_within(std::uint64_t bytes, std::chrono::seconds settled_for = std::chrono::seconds(60));

private:
    version_store(sqlite3 *db, std::filesystem::path objects) : db_(db), objects_(std::move(objects)) {}
    // The version kept as `files`, unless the newest is that already; in the write transaction.
    store_result<kept_outcome> record(const std::string &folder, const std::vector<kept_file> &files, std::int64_t started_ms);
    // A version's rows handed to the version after it, where that one does not say otherwise, and
    // the version gone; in the write transaction.
    std::optional<store_failure> fold_away(const std::string &folder, std::int64_t version);
    // Contents no version names, older than `settled_for`, removed.
    void sweep(std::chrono::seconds settled_for);
    // What the contents folder holds on disk.
    std::uint64_t bytes_on_disk() const;

    sqlite3 *db_;
    std::filesystem::path objects_;
};
