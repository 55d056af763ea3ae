#pragma once
// What the window and a worker say to each other, named once. The window starts the worker as
// `Plorin_Server --serve FOLDER PORT`, writes commands to its standard input, and reads its
// standard output (the address lines, answers to commands), its standard error (the request log)
// and its exit code (why it could not start). Nothing else travels between the two processes.
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

// The jobs a worker process can run, and the argument that selects each.
enum class worker_job { plorin_server };
inline constexpr std::string_view SERVE_FLAG = "--serve";
// "--serve FOLDER PORT --private NAME [NAME...]" from a terminal; the window gives it without
// names, and invites people over standard input.
inline constexpr std::string_view PRIVATE_FLAG = "--private";
std::string_view role_flag(worker_job job);
// "--serve FOLDER PORT --review": remarks collected from the start, as the window starts the
// servers of a folder that collects them.
inline constexpr std::string_view REVIEW_FLAG = "--review";
// "--serve FOLDER PORT --versions": every export kept from the start.
inline constexpr std::string_view VERSIONS_FLAG = "--versions";

// The hint that follows a server's address message, both in the worker's console and in the window.
inline constexpr const char *START_HINT =
    "如你的原型由plorin生成，请在地址后加上'/start.html'以保证浏览体验";

// The first line a worker writes once it serves; the window waits for it.
inline constexpr std::string_view SERVING_MARK = "serving at: ";

// "serving at: {address}:{port}\nprototypes directory: {folder}"
std::string address_message(const std::string &address, int port, const std::string &folder);

// How a worker that cannot start ends, so that the window can name the cause in its own words;
// the system's own text goes to standard error.
enum worker_exit_code : int {
    WORKER_FAILED = 1,
    WORKER_BAD_ARGUMENTS = 2,
    FOLDER_UNUSABLE = 3,
    PORT_TAKEN = 4,
    PORT_OUT_OF_RANGE = 5,
    PORT_NOT_PERMITTED = 6,
};

// Commands on the worker's standard input, one a line, and the worker's answers on its standard
// output once a command has taken effect.
inline constexpr std::string_view LIVE_RELOAD_ON_COMMAND = "live-reload on";
inline constexpr std::string_view LIVE_RELOAD_OFF_COMMAND = "live-reload off";
inline constexpr std::string_view LIVE_RELOAD_ON_ANSWER = "live reload: on";
inline constexpr std::string_view LIVE_RELOAD_OFF_ANSWER = "live reload: off";
// Said before the answer when the system would not watch the folder: pages then never reload.
inline constexpr std::string_view LIVE_RELOAD_UNWATCHED_ANSWER = "live reload: changes in the folder cannot be watched";

// Review: colleagues pin remarks on the pages. The worker says when a page's remarks changed, so
// that the window reads them again; the window says when it changed them, so that the pages do.
inline constexpr std::string_view REVIEW_ON_COMMAND = "review on";
inline constexpr std::string_view REVIEW_OFF_COMMAND = "review off";
inline constexpr std::string_view REVIEW_ON_ANSWER = "review: on";
inline constexpr std::string_view REVIEW_OFF_ANSWER = "review: off";
inline constexpr std::string_view REMARKS_CHANGED_COMMAND = "remarks changed";
inline constexpr std::string_view REMARKS_CHANGED_ANSWER = "remarks: changed";

// Versions: every export the folder settles into is kept in the program folder. The worker says
// each one it kept ("version kept: ID").
inline constexpr std::string_view VERSIONS_ON_COMMAND = "versions on";
inline constexpr std::string_view VERSIONS_OFF_COMMAND = "versions off";
inline constexpr std::string_view VERSIONS_ON_ANSWER = "versions: on";
inline constexpr std::string_view VERSIONS_OFF_ANSWER = "versions: off";
inline constexpr std::string_view VERSION_KEPT_ANSWER = "version kept: ";
// "versions limit GB": what the versions of all folders may take at most, from the settings.
inline constexpr std::string_view VERSIONS_LIMIT_COMMAND = "versions limit ";
// What they may take unless the settings say otherwise, in GB.
inline constexpr int DEFAULT_VERSIONS_LIMIT_GB = 2;

// A private server lets in only the people invited to it, each with a key of their own. Keys
// travel on standard input only, never on the command line, which other users can read; the
// answers name the person, never the key.
inline constexpr std::string_view PRIVATE_ON_COMMAND = "private on";
inline constexpr std::string_view PRIVATE_OFF_COMMAND = "private off";
inline constexpr std::string_view PRIVATE_ON_ANSWER = "private: on";
inline constexpr std::string_view PRIVATE_OFF_ANSWER = "private: off";
// "invite KEY NAME" (the name is the rest of the line) and "withdraw KEY".
inline constexpr std::string_view INVITE_COMMAND = "invite ";
inline constexpr std::string_view WITHDRAW_COMMAND = "withdraw ";
// "last visit KEY MILLISECONDS": when that person last loaded a page here, as the window keeps it;
// the changes they are shown start from the version they saw then.
inline constexpr std::string_view LAST_VISIT_COMMAND = "last visit ";
inline constexpr std::string_view INVITED_ANSWER = "invited: ";
inline constexpr std::string_view WITHDRAWN_ANSWER = "withdrawn: ";
// "hosts NAME...": the names of this computer, besides its own, that requests may give as their
// Host (the designer's, from the settings), each time all of them; other names are refused, so that
// a page of another site whose name was made to lead here gets nothing.
inline constexpr std::string_view HOSTS_COMMAND = "hosts ";
// While private or collecting remarks, once a new export has settled, and as either turns on:
// "export time: SECONDS", when the export visitors now see was made (Unix time).
inline constexpr std::string_view EXPORT_TIME_ANSWER = "export time: ";
// Someone opened the server by a name it does not know (once a name for each worker): the name,
// for the designer to allow in one step if it is one of the office's.
inline constexpr std::string_view HOST_REFUSED_ANSWER = "host refused: ";
// The parameter of a link's query that carries its key ("start.html?key=…").
inline constexpr std::string_view KEY_PARAMETER = "key";
// The cookie that carries a key once a link was opened: one name per port, since browsers keep
// one cookie jar per host.
std::string private_cookie_name(int port);

// The paths that the worker itself answers, below a prefix that no export uses; what pages ask
// for there by themselves is no visit.
inline constexpr std::string_view RESERVED_PREFIX = "/.plorin/";

// One request as the worker logs it on standard error, in the common log format:
// `client - - [16/Dec/2026:09:15:00 +0000] "GET /start.html HTTP/1.1" 200 1234`; the third field
// names the invited person a private server let in (escaped as %XX where it holds a blank, a
// control character, a quote, a backslash, a bracket or a percent sign), and a key in the target
// is masked.
struct logged_request {
    std::string client;
    std::string user; // empty: "-"
    std::string method;
    std::string target;
    unsigned status = 0;
    std::optional<std::uint64_t> bytes; // nothing: not known when the reply began (a stream)
};

// The log line, with its line end. The request line goes through append_shown_safely, so that a
// client can neither forge lines nor make the log or the window read otherwise than it is.
std::string request_log_line(std::string_view client, std::string_view user, std::string_view when,
                             std::string_view request_line, unsigned status, std::optional<std::uint64_t> bytes);
// Appends `text` with \xHH for each byte of what must not be shown as it is: control characters,
// quotes and backslashes, bytes that are no valid UTF-8, and the invisible characters that
// reorder or hide text (bidirectional controls, zero-width marks).
void append_shown_safely(std::string &out, std::string_view text);
// The time as the log writes it.
std::string log_time_text(std::time_t when);
// A log line (without its line end) read back; nothing when it is none.
std::optional<logged_request> read_request_log_line(std::string_view line);
