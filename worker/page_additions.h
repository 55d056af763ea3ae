#pragma once
// What the worker adds to the HTML pages it serves while live reload, review or versions are on: for each
// addition that is on, a part that runs on the page, put once before the last </body>, and the
// same served from a path of its own for pages whose policy forbids inline scripts. Both listen
// through one event stream per browser. The files on disk are never touched; with nothing on,
// every byte served is the file's own.
#include "common/worker_protocol.h"

#include <optional>
#include <string>
#include <string_view>

// A set of additions, as bits.
using page_additions = unsigned;
inline constexpr page_additions LIVE_RELOAD_ADDITION = 1;
inline constexpr page_additions REVIEW_ADDITION = 2;
// The notice of what changed since this colleague last looked, while versions are kept.
inline constexpr page_additions VERSIONS_ADDITION = 4;

// The event stream that pages listen to (through the shared worker of EVENTS_WORKER_PATH, so that
// a browser holds one connection however many tabs it has), and the additions' own scripts. All
// below one prefix that no export uses.
inline constexpr std::string_view EVENTS_PATH = "/.plorin/events";
inline constexpr std::string_view EVENTS_WORKER_PATH = "/.plorin/events-worker.js";
inline constexpr std::string_view LIVE_RELOAD_SCRIPT_PATH = "/.plorin/live-reload.js";
inline constexpr std::string_view REVIEW_SCRIPT_PATH = "/.plorin/review.js";
inline constexpr std::string_view NOTICE_SCRIPT_PATH = "/.plorin/notice.js";
static_assert(EVENTS_PATH.starts_with(RESERVED_PREFIX) && EVENTS_WORKER_PATH.starts_with(RESERVED_PREFIX)
              && LIVE_RELOAD_SCRIPT_PATH.starts_with(RESERVED_PREFIX) && REVIEW_SCRIPT_PATH.starts_with(RESERVED_PREFIX)
              && NOTICE_SCRIPT_PATH.starts_with(RESERVED_PREFIX));

// The validator of a script the worker serves, from its text.
std::string script_etag(std::string_view text);

// Whether pages of this content type get additions.
bool takes_additions(std::string_view content_type);

// Those of `which` that pages the worker makes itself (a folder's listing, "not found") get:
// they may reload, but hold nothing to review.
page_additions made_page_additions(page_additions which);

// What goes into a page before its last </body> for the additions `which` (nothing for none).
std::string_view additions_snippet(page_additions which);

// The page with the additions' snippet before its last </body>, or at its end when it has none.
// Nothing for a page in UTF-16, where ASCII bytes cannot be inserted, or for no additions.
std::optional<std::string> with_additions(std::string_view html, page_additions which);

// The validator of a page with additions: never that of the file alone, nor of the page with
// other additions, nor with another version of their scripts.
std::string additions_etag(std::string_view plain_etag, page_additions which);

// The script served at `decoded_path` while `which` are on, and its validator; nothing for any
// other path, or when the addition it belongs to is off.
struct addition_script {
    std::string_view text;
    std::string_view etag;
};
std::optional<addition_script> script_at(std::string_view decoded_path, page_additions which);
