#pragma once
// Whether a remark speaks of an earlier export: its page, or anything the page had loaded when
// the remark was made (a style, a script, an image), changed or went after the version the
// remark was made against. A change elsewhere in the folder leaves it current. The window and the
// worker ask the same question of the same files.
#include "common/remark_store.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>

class remark_ages {
public:
    explicit remark_ages(std::filesystem::path folder) : folder_(std::move(folder)) {}

    bool outdated(const remark &r);
    // The file a page key names below the folder (a folder's index page for a key ending in "/");
    // nothing for a key that leaves the folder or is no key.
    std::optional<std::filesystem::path> file_of(const std::string &page_key) const;
    // When the file a page key names last changed (its contents or its place), in Unix seconds;
    // nothing when it is not there. Each file is looked at once for one remark_ages.
    std::optional<std::int64_t> last_change(const std::string &page_key);

private:
    std::filesystem::path folder_;
    std::unordered_map<std::string, std::optional<std::int64_t>> seen_;
};
