#pragma once
// The kept versions as colleagues meet them: each version served whole and read-only below
// /.plorin/versions/ID/, what changed between two of them, the notice a page shows when this
// colleague last looked at an older one, and the worker's own pages that list the changes and
// compare a page's two versions. A private server's rules are decided before any of it is asked.
#include "common/worker_protocol.h"
#include "worker/find_requested.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

struct worker_state;
struct version_memory;

inline constexpr std::string_view VERSIONS_PATH = "/.plorin/versions/";
inline constexpr std::string_view VERSIONS_LIST_PATH = "/.plorin/versions.json";
inline constexpr std::string_view CHANGES_PATH = "/.plorin/changes";
inline constexpr std::string_view CHANGES_LIST_PATH = "/.plorin/changes.json";
inline constexpr std::string_view COMPARE_PATH = "/.plorin/compare";
inline constexpr std::string_view HISTORY_SCRIPT_PATH = "/.plorin/history.js";
inline constexpr std::string_view NOTICE_PATH = "/.plorin/notice";
inline constexpr std::string_view LOOKED_PATH = "/.plorin/looked";
static_assert(VERSIONS_PATH.starts_with(RESERVED_PREFIX) && CHANGES_PATH.starts_with(RESERVED_PREFIX)
              && COMPARE_PATH.starts_with(RESERVED_PREFIX) && NOTICE_PATH.starts_with(RESERVED_PREFIX));

std::shared_ptr<version_memory> new_version_memory();

// Whether a decoded path is one of these (they are only while versions are kept).
bool is_versions_view_path(std::string_view decoded_path);

// Answers a request for one of them: `done` runs on the event loop with what to reply (a version's file is left open in
// it, as find_requested leaves one).
void answer_versions_view(worker_state &worker, handed_call call, std::function<void(found)> done);

// The window's word of when an invited person (by key) was last here, in Unix milliseconds: the
// changes they are shown start from the version they saw then.
void note_last_visit(worker_state &worker, std::string_view key_and_time);

// A new version was kept: open pages ask whether it is news to their colleague.
std::string versions_event(std::int64_t version);
