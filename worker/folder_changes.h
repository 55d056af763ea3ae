#pragma once
// What the worker does when its folder changes: kept files go, pages with live reload are told
// once the folder is quiet, and a folder that an export deleted and made anew is followed. Also
// the switches that turn live reload and private on and off.
struct worker_state;

// Turns live reload on or off, and says so on standard output once it took effect.
void set_live_reload(worker_state &worker, bool on);

// Turns private on or off and says so; while it is on, also which version of the folder is seen
// now, and again after every change once the folder is quiet.
void set_private(worker_state &worker, bool on);

// Looks, at most once a second, whether the served folder was replaced, and follows it.
void check_root_now_and_then(worker_state &worker);
