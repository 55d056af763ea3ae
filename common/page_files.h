#pragma once
// The files of an export that remarks name by their page keys ("/%E9%A6%96%E9%A1%B5.html"): which
// file a key names below the folder, and whether (and when last) it changed.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>

class page_files {
public:
    explicit page_files(std::filesystem::path folder) : folder_(std::move(folder)) {}

    // The file a page key names below the folder (a folder's index page for a key ending in "/");
    // nothing for a key that leaves the folder or is no key.
    std::optional<std::filesystem::path> file_of(const std::string &page_key) const;
    // When the file a page key names last changed (its contents or its place), in Unix seconds;
    // nothing when it is not there. Each file is looked at once for one page_files.
    std::optional<std::int64_t> last_change(const std::string &page_key);

private:
    std::filesystem::path folder_;
    std::unordered_map<std::string, std::optional<std::int64_t>> seen_;
};
