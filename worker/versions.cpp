#include "worker/versions.h"

#include "common/program_folder.h"
#include "common/remark_store.h"
#include "common/worker_protocol.h"
#include "worker/event_stream.h"
#include "worker/folder_changes.h"
#include "worker/version_views.h"
#include "worker/worker_state.h"

#include <string>

namespace {

std::filesystem::path database_file()
{
    return path_from_utf8(program_folder()) / PROGRAM_DATABASE_FILE_NAME;
}

std::filesystem::path objects_folder()
{
    return path_from_utf8(program_folder()) / VERSION_OBJECTS_FOLDER_NAME;
}

} // namespace

versions_state::versions_state(boost::asio::io_context &io)
    : keeper(io, database_file(), [] { return version_store::open(database_file(), objects_folder()); }),
      reader(io, database_file(), [] { return version_store::open(database_file(), objects_folder()); }),
      memory(new_version_memory())
{
}

void set_versions_limit(worker_state &worker, std::string_view gigabytes)
{
    std::uint64_t value = 0;
    for (char c : gigabytes) {
        if (c < '0' || c > '9' || value > 1000)
            return;
        value = value * 10 + std::uint64_t(c - '0');
    }
    if (value >= 1 && value <= 1000)
        worker.versions.limit = value << 30;
}

void keep_a_version(worker_state &worker)
{
    versions_state &versions = worker.versions;
    const std::shared_ptr<const folder_snapshot> known = worker.watch.contents.known();
    if (!versions.on || !known)
        return;
    versions.owed = true;
    if (versions.keeping) {
        versions.again = true;
        return;
    }
    versions.keeping = true;
    versions.keeper.ask([&worker, known, folder = remark_folder_key(worker.root.folder()), root = worker.root.folder(),
                         limit = versions.limit](version_store *store, const store_failure &) {
        std::optional<std::int64_t> kept, newest;
        bool unsettled = false;
        if (store) {
            const store_result<kept_outcome> outcome = store->keep_version(folder, root, *known);
            if (const kept_outcome *done = std::get_if<kept_outcome>(&outcome)) {
                if (done->is == kept_outcome::state::kept)
                    kept = done->id;
                // Also when nothing new was kept: what a run before left over goes at the first
                // keeping of this one.
                store->keep_within(limit);
                unsettled = done->is == kept_outcome::state::unsettled;
                if (done->id != 0)
                    newest = done->id;
            }
        }
        // A store that cannot be written keeps nothing, and serving goes on: the next export tries
        // again. A folder written to while it was kept is kept once the export after has settled.
        return std::function<void()>([&worker, kept, newest, unsettled] {
            versions_state &versions = worker.versions;
            versions.keeping = false;
            versions.owed = versions.owed && unsettled;
            if (kept)
                worker.answers.write(std::string(VERSION_KEPT_ANSWER) + std::to_string(*kept) + "\n");
            // Pages ask whether it is news to their colleague, also when another server of the
            // folder kept this export first.
            if (newest)
                tell_event_streams(worker, versions_event(*newest), false);
            if (versions.again) {
                versions.again = false;
                keep_a_version(worker);
            }
        });
    });
}

void make_room(worker_state &worker)
{
    worker.versions.keeper.ask([limit = worker.versions.limit](version_store *store, const store_failure &) {
        if (store)
            store->keep_within(limit);
        return std::function<void()>();
    });
}
