#pragma once
// What a request names below the served folder, found without a socket: live reload's own paths,
// a file (kept in memory, read and kept now, or left open on disk), a folder's index page or
// listing, a redirect to a folder's slash, or a status of its own.
#include "worker/below_root.h"
#include "worker/compression.h"
#include "worker/reply.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct worker_state;

// A request that the program folder's database answers (review's remarks, the kept versions),
// its target read once: answered once its body has been read and the database asked
// (worker/review.h, worker/version_views.h), not with a reply decided now.
struct handed_request {
    enum class to { review, versions };
    to who = to::review;
    std::string path;  // decoded
    std::string query; // after the "?"
};

// A handed request with everything its answer depends on.
struct handed_call {
    bool post = false;
    std::string path;  // decoded
    std::string query; // after the "?"
    std::string body;
    std::string content_type;
    std::string origin;
    std::string host;
    std::string client;
    // Who a private server let in: their name (empty on an open server) and invitation (0).
    std::string person;
    std::uint64_t person_id = 0;
};

// What the lookup brings back besides the answer.
struct found {
    requested what;
    // A path of review or of the versions: the session hands it over, and `what` is not looked at.
    std::optional<handed_request> handed;
    // A file that the reply reads from disk, open.
    open_file file;
    // What the file's kept forms are found by, and its kept gzip form where there is one.
    std::string key;
    std::shared_ptr<const gzip_body> gzip_form;
    // The facts of the file as it was found, settled.
    entry_facts facts;
    // The file is being written: ask again after this (zero: `what` is the answer).
    std::chrono::milliseconds wait{0};
};

// The request as far as finding what it names goes.
struct request_target {
    bool get_or_head = true;
    // A POST, which review's paths take.
    bool post = false;
    // How many Host fields it has, and whether it is HTTP/1.1 (which must have one).
    std::size_t hosts = 1;
    bool http11 = true;
    std::string_view target;
    // It takes gzip: the file's kept and coming gzip forms are looked up.
    bool takes_gzip = false;
};

found find_requested(worker_state &worker, const request_target &request);

// What a file's kept forms are found by: its path below the folder, the same however a request
// spells it ("/a.js", "/./a.js", "//a.js").
std::string kept_key(std::string_view url_path);
