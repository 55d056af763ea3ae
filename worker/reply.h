#pragma once
// The reply to one request, decided as a value with no socket in sight: its status, every header,
// and where its body comes from. HEAD and 304 are decided here, once, for every kind of reply;
// the session only carries the decision out.
#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

// What the reply depends on in the request.
struct request_facts {
    bool head = false;
    bool http10 = false;
    bool keep_alive = true;
    std::string_view range;
    std::string_view if_range;
    std::string_view if_none_match;
    std::string_view if_modified_since;
    // Its Accept-Encoding takes gzip.
    bool takes_gzip = false;
    // The reply's Date, for the HTTP rule that a date is a validator only once it is a second old.
    std::time_t now = 0;
    // Whether a new compression, or a new compressed stream, may start now: past their bounds a
    // file goes as it is.
    bool room_to_compress = true;
    bool room_to_stream = true;
    // A private server's cookie for a person whose link was just opened ("name=key; Path=/; …").
    std::string_view set_cookie;
};

// A reply that is a short page of its own: a redirect, or an error.
struct status_page {
    unsigned status = 404;
    // A field the status asks for (Location, Allow, Content-Range).
    std::string_view extra_name{};
    std::string extra_value{};
};

// A private server's answer to someone it does not let in: 403, or 429 for an address that has
// failed too often of late. The same page whatever was asked for: it tells nothing of the folder.
struct closed_door {
    unsigned status = 403;
};

// A request that named this computer by a name it does not know (a DNS alias, a hosts entry, or a
// page of another site): 421, with what happened and what to do, in Chinese.
struct refused_name {
    std::string host;
};

// A folder without an index page: its listing's HTML, the live-reload script in it when on.
struct folder_listing {
    std::string page;
};

// One of the scripts the worker adds to pages, with its validator.
struct page_script {
    std::string_view text;
    std::string_view etag;
};

// A page asking to be told of the server's events (the folder changed, remarks changed). Its reply
// is the stream's head alone: after it, the session hands the connection over to the stream.
struct event_stream_request {};

// What a review path answers: a status and a JSON body, and its gzip form where it was worth
// making. Shared, so that any number of readers of one list hold it once.
struct json_answer {
    json_answer() = default;
    json_answer(unsigned code, std::string text) : status(code), body(std::make_shared<const std::string>(std::move(text))) {}
    json_answer(unsigned code, std::shared_ptr<const std::string> text, std::shared_ptr<const std::string> compressed)
        : status(code), body(std::move(text)), gzip(std::move(compressed))
    {
    }

    unsigned status = 200;
    std::shared_ptr<const std::string> body = std::make_shared<const std::string>();
    std::shared_ptr<const std::string> gzip;
};

// One version of a file, as the reply names it.
struct served_file {
    std::string_view content_type;
    std::uint64_t size = 0;
    std::time_t modified = 0;
    // Its validators, kept alive by `validators`.
    std::string_view etag;
    std::string_view last_modified;
    std::shared_ptr<const void> validators;
    // The content when it is in memory (a kept file, or a page with additions); a file that stays
    // on disk has none.
    std::shared_ptr<const std::string> content;
    // A page with additions in it: it goes whole, as a range would mix two bodies.
    bool added = false;
    // Its gzip form is kept, or being made: neither costs a new compression.
    bool gzip_kept = false;
    bool gzip_under_way = false;
};

using requested = std::variant<status_page, closed_door, refused_name, folder_listing, page_script, event_stream_request, json_answer,
                               served_file>;

enum class body_source {
    none,         // no body at all (304, or a status without one)
    memory,       // `memory`, from `first`, `length` bytes
    file_range,   // the open file, from `first`, `length` bytes
    file_gzip,    // the file's gzip form, kept or made first: its length is known once it is there
                  // (HEAD of a form not kept goes without a length rather than compress for it)
    gzip_stream,  // the file compressed as it is read, in chunks
};

struct reply {
    unsigned status = 200;
    // Nothing: no Content-Length field (304, chunked, a stream, or a gzip form not made yet).
    std::optional<std::uint64_t> content_length;
    bool keep_alive = true;
    // The other fields, after Server, Date, Content-Length and Connection: "Name: value\r\n" each.
    std::string fields;
    body_source body = body_source::none;
    // False for HEAD: everything else is as for GET.
    bool send_body = true;
    std::shared_ptr<const std::string> memory;
    std::uint64_t first = 0;
    std::uint64_t length = 0;
    // What the request log says was sent; nothing when it is not known as the reply begins.
    std::optional<std::uint64_t> logged_bytes;
};

// `additions`: what the server adds to pages now. A missing page gets live reload's part too (a
// colleague who opens a link before the export has written it sees the page once it has).
reply decide_reply(const request_facts &request, const requested &what, unsigned additions);

// The value of a field of the reply; nothing when it has none.
std::optional<std::string_view> field_of(const reply &r, std::string_view name);

// The reply's status line and header fields, through the blank line that ends them.
std::string reply_head(const reply &r, std::string_view date);
// The same, written into `head` (whose memory is used again).
void write_reply_head(const reply &r, std::string_view date, std::string &head);

// True when an If-None-Match list names `etag` (weakly compared, as for GET and HEAD).
bool etag_matches(std::string_view header, std::string_view etag);

// A file_gzip reply once its gzip form is there: its length, and what the log says.
void complete_gzip_reply(reply &r, std::shared_ptr<const std::string> gzipped);
