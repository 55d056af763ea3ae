#pragma once
// What the worker does when its folder changes: kept files go, pages with live reload are told
// once the folder is quiet, the folder's version moves on, and a folder that an export deleted
// and made anew is followed.
struct worker_state;

// Watches the folder while anything needs to hear of its changes (live reload, private links),
// and stops watching once nothing does. False when it is needed and cannot be watched.
bool watch_as_needed(worker_state &worker);

// Works the folder's version out afresh, and says it to the window once known (while private).
void find_folder_version(worker_state &worker);

// Looks, at most once a second, whether the served folder was replaced, and follows it.
void check_root_now_and_then(worker_state &worker);
