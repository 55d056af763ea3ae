#pragma once
// What each file of the served folder holds, by its size and SHA-256: looked at once when the
// folder starts being watched, then again only where the folder watch says something was written,
// once the folder has settled. A change is a change of bytes: an export that writes every file
// anew with mostly the same bytes changes only the files whose bytes differ, and one that writes
// them all unchanged changes nothing. The reading and hashing run on a lane of their own, never
// on the event loop.
#include "common/file_content.h"
#include "worker/background_lane.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

// What a look found different from the look before.
struct content_changes {
    std::vector<std::string> changed, added, removed;
    // Files that were being written while they were read: looked at again after the next quiet.
    std::vector<std::string> unsettled;
    // The first look of the folder, which every later one is compared with: nothing to tell.
    bool first = false;
    bool any() const { return !changed.empty() || !added.empty() || !removed.empty(); }
};

class folder_contents {
public:
    using heard = std::function<void(const content_changes &)>;

    explicit folder_contents(boost::asio::io_context &io) : lane_(io) {}

    // Everything below `root` afresh (the first look, or after the watch lost track).
    void look_at_all(std::filesystem::path root, heard done);
    // What was written at `paths` (a folder's path stands for all below it).
    void look_at(std::filesystem::path root, std::vector<std::string> paths, heard done);
    // Forgets everything: the next look is a first one.
    void forget();

    // What the last look found, for keeping it as a version; nothing before the first look.
    std::shared_ptr<const folder_snapshot> known() const { return published_; }

private:
    void post(std::function<content_changes(folder_snapshot &)> look, heard done);

    // The lane's own: touched only on its thread.
    std::shared_ptr<folder_snapshot> working_ = std::make_shared<folder_snapshot>();
    bool looked_ = false;
    // Files written since the first look was asked for: it may have read them
    // after the write, so that what they held before is not known, and the next look at each
    // counts it as changed whatever it holds.
    std::set<std::string> doubtful_;
    std::shared_ptr<const folder_snapshot> published_;
    background_lane lane_;
};
