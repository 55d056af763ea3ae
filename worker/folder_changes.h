#pragma once
// What the worker does when its folder changes. While an export writes, the worker stays out of
// its way: kept copies of files go (they may be of the old bytes), and nothing else happens until
// the folder has settled, the wait stretching with the pauses of the export under way. Then the
// files the watch said were written are read once: only those whose bytes differ count. When any
// do, pages with live reload are told which, the folder's version moves on, and the export is kept
// as a version. An export that wrote every file anew with the same bytes is nothing. A folder that
// an export deleted and made anew is followed.
#include <functional>

struct worker_state;

// Watches the folder while anything needs to hear of its changes (live reload, private links,
// review, versions), and stops watching once nothing does. False when it is needed and cannot be
// watched.
bool watch_as_needed(worker_state &worker);

// Works the folder's version out afresh, and says it to the window once known (while private).
void find_export_time(worker_state &worker);

// Looks, at most once a second, whether the served folder was replaced, and follows it.
void check_root_now_and_then(worker_state &worker);

// Runs `then` once the folder's files have been looked at for the first time since the watch
// started (at once if they have been, or if nothing is watched): what every later change, and
// a version, is compared with.
void after_first_look(worker_state &worker, std::function<void(worker_state &)> then);
