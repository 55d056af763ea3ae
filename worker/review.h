#pragma once
// Remarks that colleagues pin on the pages, as the worker answers them: the paths below
// /.plorin/remarks that the review script asks, who may change what there, and the answers, from
// the remark database (common/remark_store.h) through the keeper's thread.
#include "common/worker_protocol.h"
#include "common/remark_store.h"
#include "worker/find_requested.h"
#include "worker/store_keeper.h"
#include "worker/reply.h"

#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <vector>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

struct worker_state;

inline constexpr std::string_view REMARKS_PATH = "/.plorin/remarks";
static_assert(REMARKS_PATH.starts_with(RESERVED_PREFIX));

struct review_state {
    explicit review_state(boost::asio::io_context &io);

    bool on = false;
    store_keeper<remark_store> keeper;
    // A page's list as last built (for one reader: "me" differs between invited people), held once
    // for every reader until anything changes; readers that come while it is built wait for it.
    struct built_list {
        std::shared_ptr<const std::string> body;
        std::shared_ptr<const std::string> gzip;
        std::vector<std::function<void(json_answer)>> waiting;
    };
    std::map<std::string, built_list> lists;
    // Moves on with every change, so that a list built before one is not kept after it.
    std::uint64_t generation = 0;
    // When each address last wrote, for the bound of writes a minute; and last reported pins whose
    // element went.
    std::unordered_map<std::string, std::deque<std::chrono::steady_clock::time_point>> writes;
    std::unordered_map<std::string, std::deque<std::chrono::steady_clock::time_point>> reports;
};

// Something changed that lists show (a remark, the folder's files, the window's word): every list
// is built anew when next asked.
void forget_remark_lists(review_state &review);

// An export settled: the pins of the pages that changed are placed anew at once, whether or not
// anyone has them open, and the window hears when any moved.
void place_pins_anew(worker_state &worker);

// Whether a decoded path is one of review's own.
bool is_review_path(std::string_view decoded_path);

// Answers a request below REMARKS_PATH; `done` runs with the answer once the database has been asked (on the event loop).
void answer_review(worker_state &worker, handed_call call, std::function<void(json_answer)> done);

// A page's path as remarks are kept by it: decoded, its "." and ".." and doubled slashes gone,
// then each segment percent-encoded, so that every spelling of one page is one key. Nothing for a
// path that is none.
std::optional<std::string> remark_page_key(std::string_view page);

