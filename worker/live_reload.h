#pragma once
// Live reload: while a server has it on, every HTML page it serves carries a small script that
// listens for "the folder changed" on one reserved path and reloads the page then. The files on
// disk are never touched; with it off, every byte served is the file's own.
#include "common/worker_protocol.h"

#include <optional>
#include <string>
#include <string_view>

// The event stream that pages listen to, and the script of the shared worker through which all
// of a browser's tabs listen on one connection: a browser holds at most six connections to a
// server, and a stream per tab would leave the seventh tab waiting forever.
// Both live under one prefix that no export uses.
inline constexpr std::string_view LIVE_RELOAD_EVENTS = "/.plorin/live-reload";
inline constexpr std::string_view LIVE_RELOAD_SHARED_SCRIPT = "/.plorin/live-reload.js";
// The page's part as a script of its own, for pages whose policy forbids inline scripts.
inline constexpr std::string_view LIVE_RELOAD_PAGE_SCRIPT = "/.plorin/live-reload-page.js";
static_assert(LIVE_RELOAD_EVENTS.starts_with(RESERVED_PREFIX) && LIVE_RELOAD_SHARED_SCRIPT.starts_with(RESERVED_PREFIX)
              && LIVE_RELOAD_PAGE_SCRIPT.starts_with(RESERVED_PREFIX));

// What opens an event stream (how long the browser waits before reconnecting), and its messages.
inline constexpr std::string_view LIVE_RELOAD_OPENING = "retry: 3000\n\n";
inline constexpr std::string_view LIVE_RELOAD_EVENT = "event: reload\ndata: 1\n\n";
inline constexpr std::string_view LIVE_RELOAD_STOP = "event: stop\ndata: 1\n\n";
// A comment line, so that a stream whose page is gone is noticed and closed.
inline constexpr std::string_view LIVE_RELOAD_HEARTBEAT = ":\n\n";

// The script that goes into pages, as a whole <script> element.
std::string_view live_reload_snippet();
// The shared worker's script.
std::string_view live_reload_shared_worker();
// The page's part, as the script at LIVE_RELOAD_PAGE_SCRIPT.
std::string_view live_reload_page_script();

// Whether pages of this content type get the script.
bool takes_live_reload(std::string_view content_type);

// The page with the script before its last </body>, or at its end when it has none. Nothing for a
// page in UTF-16, where ASCII bytes cannot be inserted.
std::optional<std::string> with_live_reload(std::string_view html);

// The validator of a page with the script: never that of the file alone, nor of another version
// of the script.
std::string live_reload_etag(std::string_view plain_etag);
