#include "worker/export_time.h"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <chrono>

namespace fs = std::filesystem;

namespace {

// A prototype has hundreds of files, not millions: past these the newest seen so far counts.
constexpr int MOST_ENTRIES_WALKED = 100000;
constexpr auto MOST_WALK_TIME = std::chrono::seconds(5);
// Entries looked at in one turn of the event loop: well under a millisecond.
constexpr int ENTRIES_PER_TURN = 256;

// The same seconds as a page's file is looked at in (common/page_files.h): an exact conversion,
// not one through the two clocks' "now", which can land a second apart.
std::time_t to_time_t(fs::file_time_type when)
{
    return std::time_t(std::chrono::duration_cast<std::chrono::seconds>(std::chrono::file_clock::to_sys(when).time_since_epoch()).count());
}

} // namespace

struct export_time::walk {
    fs::recursive_directory_iterator at;
    std::error_code ec;
    fs::file_time_type newest;
    int walked = 0;
    std::chrono::steady_clock::time_point deadline;
    std::function<void(std::time_t)> known;
    bool abandoned = false;
};

export_time::~export_time()
{
    if (walking_)
        walking_->abandoned = true;
}

void export_time::find(const fs::path &root, std::function<void(std::time_t)> known)
{
    if (walking_)
        walking_->abandoned = true;
    auto w = std::make_shared<walk>();
    // The folder's own time changes with what it holds: a removal counts too.
    w->newest = fs::last_write_time(root, w->ec);
    w->ec.clear();
    w->at = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, w->ec);
    w->deadline = std::chrono::steady_clock::now() + MOST_WALK_TIME;
    w->known = std::move(known);
    walking_ = w;
    version_.reset();

    // One slice now and then one a turn, each posted so that requests waiting meanwhile go first.
    struct stepper {
        export_time *self;
        std::shared_ptr<walk> w;
        void operator()() const
        {
            if (w->abandoned)
                return;
            const fs::recursive_directory_iterator end;
            for (int i = 0; i < ENTRIES_PER_TURN && !w->ec && w->at != end; ++i, ++w->walked) {
                std::error_code time_ec;
                const fs::file_time_type written = w->at->last_write_time(time_ec);
                if (!time_ec && written > w->newest)
                    w->newest = written;
                w->at.increment(w->ec);
            }
            const bool over = w->ec || w->at == end || w->walked >= MOST_ENTRIES_WALKED
                || std::chrono::steady_clock::now() >= w->deadline;
            if (!over) {
                boost::asio::post(self->io_, *this);
                return;
            }
            self->walking_.reset();
            self->version_ = std::max(to_time_t(w->newest), self->latest_change_);
            w->at = {};
            w->known(*self->version_);
        }
    };
    boost::asio::post(io_, stepper{this, w});
}

void export_time::changed(std::time_t when)
{
    latest_change_ = std::max(latest_change_, when);
    if (version_)
        version_ = std::max(*version_, latest_change_);
}

std::optional<std::time_t> export_time::current() const
{
    return version_;
}
