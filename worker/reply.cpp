#include "worker/reply.h"

#include "worker/compression.h"
#include "worker/http_fields.h"
#include "worker/listing_page.h"
#include "worker/page_additions.h"

#include <array>
#include <cstring>

namespace {

std::string_view reason_of(unsigned status)
{
    switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 413: return "Content Too Large";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 421: return "Misdirected Request";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 503: return "Service Unavailable";
    case 507: return "Insufficient Storage";
    default: return "Unknown";
    }
}

void add_field(reply &r, std::string_view name, std::string_view value)
{
    if (r.fields.empty())
        r.fields.reserve(256);
    r.fields.append(name).append(": ").append(value).append("\r\n");
}

// A reply whose whole body is `body`, in memory.
void whole_body(reply &r, std::string body)
{
    r.content_length = body.size();
    r.length = body.size();
    r.memory = std::make_shared<const std::string>(std::move(body));
    r.body = body_source::memory;
}

reply page_of_status(const status_page &page, page_additions additions)
{
    reply r;
    r.status = page.status;
    const std::string number = std::to_string(page.status);
    std::string body = "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>" + number
        + "</title></head><body><h1>" + number + ' ' + std::string(reason_of(page.status)) + "</h1></body></html>\n";
    if (made_page_additions(additions) != 0 && page.status == 404)
        body = *with_additions(body, made_page_additions(additions));
    add_field(r, "Content-Type", "text/html; charset=utf-8");
    if (!page.extra_name.empty())
        add_field(r, page.extra_name, page.extra_value);
    whole_body(r, std::move(body));
    return r;
}

reply closed_door_reply(const closed_door &door)
{
    reply r;
    r.status = door.status;
    add_field(r, "Content-Type", "text/html; charset=utf-8");
    if (door.status == 429) {
        add_field(r, "Retry-After", "60");
        whole_body(r, "<!DOCTYPE html>\n<html lang=\"zh-CN\"><head><meta charset=\"utf-8\"><title>请稍后再试</title></head>"
                      "<body><p>打开的次数太多了，请一分钟后再试。</p></body></html>\n");
    } else {
        whole_body(r, "<!DOCTYPE html>\n<html lang=\"zh-CN\"><head><meta charset=\"utf-8\"><title>需要邀请链接</title></head>"
                      "<body><p>这个原型只对受邀的人开放。请向分享它的设计师索取你的专属链接。</p></body></html>\n");
    }
    return r;
}

reply refused_name_reply(const refused_name &refused)
{
    reply r;
    r.status = 421;
    r.keep_alive = false;
    add_field(r, "Content-Type", "text/html; charset=utf-8");
    whole_body(r, "<!DOCTYPE html>\n<html lang=\"zh-CN\"><head><meta charset=\"utf-8\">"
                  "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\"><title>请用分享的地址打开</title></head>"
                  "<body style=\"font: 15px/1.6 system-ui, sans-serif; max-width: 560px; margin: 32px auto; padding: 0 16px\">"
                  "<h1 style=\"font-size: 18px\">请用设计师分享的地址打开原型</h1>"
                  "<p>这台电脑不认识“" + html_escape(refused.host) + "”这个名称，所以没有回答。</p>"
                  "<p>请打开设计师发给你的地址（例如 http://192.168.1.20:8080/），或者请设计师在 Plorin Server 的“设置”里允许这个名称。</p>"
                  "</body></html>\n");
    return r;
}

reply listing_reply(const request_facts &request, const folder_listing &listing)
{
    reply r;
    const bool compressed = request.takes_gzip && worth_compressing("text/html", listing.page.size());
    add_field(r, "Content-Type", "text/html; charset=utf-8");
    if (compressed)
        add_field(r, "Content-Encoding", "gzip");
    add_field(r, "Vary", "Accept-Encoding");
    // Made for this one request: a middle level is quick enough.
    whole_body(r, compressed ? gzip_whole(listing.page, 6) : listing.page);
    return r;
}

reply script_reply(const page_script &script)
{
    reply r;
    add_field(r, "Content-Type", "text/javascript; charset=utf-8");
    add_field(r, "ETag", script.etag);
    whole_body(r, std::string(script.text));
    return r;
}

reply json_reply(const request_facts &request, const json_answer &answer)
{
    reply r;
    r.status = answer.status;
    add_field(r, "Content-Type", "application/json; charset=utf-8");
    // Read by the review script alone, never by a page of another site.
    add_field(r, "X-Content-Type-Options", "nosniff");
    const bool compressed = answer.gzip && request.takes_gzip;
    if (answer.gzip)
        add_field(r, "Vary", "Accept-Encoding");
    if (compressed)
        add_field(r, "Content-Encoding", "gzip");
    r.memory = compressed ? answer.gzip : answer.body;
    r.content_length = r.memory->size();
    r.length = r.memory->size();
    r.body = body_source::memory;
    return r;
}

reply event_stream_reply()
{
    reply r;
    r.keep_alive = false; // the stream's body ends with its connection
    add_field(r, "Content-Type", "text/event-stream");
    r.logged_bytes = 0;
    return r;
}

// Whether a file's reply is its gzip form: text, to a client that takes it, where there is room
// to compress (or to stream the compression), and never for a byte range.
bool goes_gzipped(const request_facts &request, const served_file &file)
{
    const bool room = file.size <= COMPRESS_LARGEST ? file.gzip_kept || file.gzip_under_way || request.room_to_compress
                                                    : request.room_to_stream && !request.http10;
    return request.takes_gzip && worth_compressing(file.content_type, file.size) && room && request.range.empty();
}

// What a reply's version is known by, for a conditional request (HTTP's validators), decided
// with the same choices its reply makes: the gzip form of a file has an ETag of its own.
struct validators {
    std::string_view etag;
    std::string_view last_modified;
    std::optional<std::time_t> modified;
    bool varies = false; // with Accept-Encoding
    // Where the gzip form's ETag is made: on the stack where it fits (it nearly always does).
    // `etag` may point into it, so it never moves.
    std::array<char, 96> held;
    std::string long_form;
    validators() = default;
    validators(const validators &) = delete;
    validators &operator=(const validators &) = delete;
};

// The validators of `what` into `v`; false for a kind of reply that has none.
bool validators_of(const request_facts &request, const requested &what, validators &v)
{
    if (const page_script *script = std::get_if<page_script>(&what)) {
        v.etag = script->etag;
        return true;
    }
    const served_file *file = std::get_if<served_file>(&what);
    if (!file)
        return false;
    v.etag = file->etag;
    v.last_modified = file->last_modified;
    v.modified = file->modified;
    v.varies = is_compressible(file->content_type);
    if (goes_gzipped(request, *file)) {
        const std::size_t before_quote = file->etag.size() - 1;
        if (file->etag.size() + 5 <= v.held.size() && file->etag.size() >= 2 && file->etag.back() == '"') {
            std::memcpy(v.held.data(), file->etag.data(), before_quote);
            std::memcpy(v.held.data() + before_quote, "-gzip\"", 6);
            v.etag = std::string_view(v.held.data(), before_quote + 6);
        } else {
            v.long_form = gzip_etag(file->etag);
            v.etag = v.long_form;
        }
    }
    return true;
}

// Whether the client holds this version already: its ETag, or else its date, names it.
bool not_modified(const request_facts &request, const validators &v)
{
    if (!request.if_none_match.empty())
        return etag_matches(request.if_none_match, v.etag);
    if (!request.if_modified_since.empty() && v.modified) {
        const auto since = parse_http_date(request.if_modified_since);
        return since && *v.modified <= *since;
    }
    return false;
}

reply not_modified_reply(const validators &v)
{
    reply r;
    r.status = 304;
    add_field(r, "ETag", v.etag);
    if (!v.last_modified.empty())
        add_field(r, "Last-Modified", v.last_modified);
    if (v.varies)
        add_field(r, "Vary", "Accept-Encoding");
    r.logged_bytes = 0;
    return r;
}

reply file_reply(const request_facts &request, const served_file &file, const validators &v, page_additions additions)
{
    reply r;
    // Text goes gzip-compressed to clients that take it; a byte range is always of the file
    // itself, as it is on disk. Beyond what is kept, the compressed form goes out in chunks as it
    // is made, which an HTTP/1.0 client cannot take.
    const bool compressible = is_compressible(file.content_type);
    const bool gzipped = goes_gzipped(request, file);
    const auto add_validators = [&](std::string_view etag) {
        add_field(r, "Last-Modified", file.last_modified);
        add_field(r, "ETag", etag);
    };

    if (gzipped) {
        add_field(r, "Content-Type", file.content_type);
        add_field(r, "Content-Encoding", "gzip");
        add_field(r, "Vary", "Accept-Encoding");
        add_validators(v.etag);
        if (file.size > COMPRESS_LARGEST) {
            add_field(r, "Transfer-Encoding", "chunked");
            r.body = body_source::gzip_stream;
            r.length = file.size;
        } else if (request.head && !file.gzip_kept) {
            r.body = body_source::none; // its length is not known without compressing it
        } else {
            r.body = body_source::file_gzip;
            r.memory = file.content;
        }
        return r;
    }

    std::uint64_t first = 0, last = file.size == 0 ? 0 : file.size - 1;
    // A date in If-Range names one version only once that second is over: the HTTP rule for
    // weak dates. Otherwise a resumed download could join two versions made within one second.
    const bool if_range_holds = request.if_range.empty()
        || request.if_range == file.etag
        || (request.if_range == file.last_modified && file.modified + 1 <= request.now);
    if (!file.added && !request.range.empty() && if_range_holds) {
        switch (parse_range(request.range, file.size, first, last)) {
        case range_result::whole: break;
        case range_result::part: r.status = 206; break;
        case range_result::unsatisfiable:
            return page_of_status({416, "Content-Range", "bytes */" + std::to_string(file.size)}, additions);
        }
    }
    const std::uint64_t length = file.size == 0 ? 0 : last - first + 1;
    r.content_length = length;
    add_field(r, "Content-Type", file.content_type);
    add_validators(file.etag);
    if (compressible)
        add_field(r, "Vary", "Accept-Encoding");
    if (!file.added)
        add_field(r, "Accept-Ranges", "bytes");
    if (r.status == 206) {
        add_field(r, "Content-Range", "bytes " + std::to_string(first) + '-' + std::to_string(last) + '/'
                                                   + std::to_string(file.size));
    }
    r.first = first;
    r.length = length;
    r.memory = file.content;
    r.body = length == 0 ? body_source::none : file.content ? body_source::memory : body_source::file_range;
    return r;
}

} // namespace

bool etag_matches(std::string_view header, std::string_view etag)
{
    std::size_t at = 0;
    while (at < header.size()) {
        std::size_t end = header.find(',', at);
        if (end == std::string_view::npos)
            end = header.size();
        std::string_view tag = trim_blanks(header.substr(at, end - at));
        if (tag.starts_with("W/"))
            tag.remove_prefix(2);
        if (tag == "*" || tag == etag)
            return true;
        at = end + 1;
    }
    return false;
}

reply decide_reply(const request_facts &request, const requested &what, unsigned additions)
{
    // Decided once, for every kind of reply that has validators: a version the client holds is 304.
    validators known;
    const bool validated = validators_of(request, what, known);
    reply r = validated && not_modified(request, known) ? not_modified_reply(known) : std::visit(
        [&](const auto &asked) -> reply {
            using kind = std::decay_t<decltype(asked)>;
            if constexpr (std::is_same_v<kind, status_page>)
                return page_of_status(asked, additions);
            else if constexpr (std::is_same_v<kind, closed_door>)
                return closed_door_reply(asked);
            else if constexpr (std::is_same_v<kind, refused_name>)
                return refused_name_reply(asked);
            else if constexpr (std::is_same_v<kind, folder_listing>)
                return listing_reply(request, asked);
            else if constexpr (std::is_same_v<kind, page_script>)
                return script_reply(asked);
            else if constexpr (std::is_same_v<kind, event_stream_request>)
                return event_stream_reply();
            else if constexpr (std::is_same_v<kind, json_answer>)
                return json_reply(request, asked);
            else
                return file_reply(request, asked, known, additions);
        },
        what);
    r.keep_alive = r.keep_alive && request.keep_alive;
    // Every reply, redirects and errors too, is checked again before a browser uses it once more:
    // a re-exported prototype shows on the next load, and a 301 is not kept for good. The closed
    // door is not kept at all, so that a link opened later is not answered from a cache.
    add_field(r, "Cache-Control", std::holds_alternative<closed_door>(what) ? "no-store" : "no-cache");
    if (!request.set_cookie.empty())
        add_field(r, "Set-Cookie", request.set_cookie);
    // HEAD is GET without the body: same status and fields, nothing after them.
    if (request.head) {
        r.send_body = false;
        r.logged_bytes = 0;
    } else if (!r.logged_bytes && r.body != body_source::file_gzip && r.body != body_source::gzip_stream) {
        r.logged_bytes = r.length;
    }
    return r;
}

void complete_gzip_reply(reply &r, std::shared_ptr<const std::string> gzipped)
{
    r.content_length = gzipped->size();
    r.length = gzipped->size();
    r.first = 0;
    r.memory = std::move(gzipped);
    if (r.send_body)
        r.logged_bytes = r.length;
}

std::string reply_head(const reply &r, std::string_view date)
{
    std::string head;
    write_reply_head(r, date, head);
    return head;
}

void write_reply_head(const reply &r, std::string_view date, std::string &head)
{
    head.clear();
    head.reserve(128 + r.fields.size());
    head += "HTTP/1.1 ";
    head += std::to_string(r.status);
    head += ' ';
    head += reason_of(r.status);
    head += "\r\nServer: Plorin\r\nDate: ";
    head += date;
    if (r.content_length) {
        head += "\r\nContent-Length: ";
        head += std::to_string(*r.content_length);
    }
    head += r.keep_alive ? "\r\nConnection: keep-alive\r\n" : "\r\nConnection: close\r\n";
    head += r.fields;
    head += "\r\n";
}

std::optional<std::string_view> field_of(const reply &r, std::string_view name)
{
    std::string_view rest = r.fields;
    while (!rest.empty()) {
        const std::size_t end = rest.find("\r\n");
        const std::string_view line = rest.substr(0, end);
        if (line.size() > name.size() + 1 && line.starts_with(name) && line.substr(name.size(), 2) == ": ")
            return line.substr(name.size() + 2);
        if (end == std::string_view::npos)
            break;
        rest.remove_prefix(end + 2);
    }
    return std::nullopt;
}
