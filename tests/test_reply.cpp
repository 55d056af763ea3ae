// The reply as the worker decides it, without a socket: status, fields and where the body comes
// from, for every kind of request. HEAD and 304 are the same decision for every kind.
#include "worker/compression.h"
#include "worker/page_additions.h"
#include "worker/reply.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

served_file text_file(std::uint64_t size, bool in_memory = false)
{
    served_file file;
    file.content_type = "text/css";
    file.size = size;
    file.modified = 1000000000;
    auto validators = std::make_shared<std::pair<std::string, std::string>>("\"abc-" + std::to_string(size) + "\"",
                                                                              "Sun, 09 Sep 2001 01:46:40 GMT");
    file.etag = validators->first;
    file.last_modified = validators->second;
    file.validators = std::move(validators);
    if (in_memory)
        file.content = std::make_shared<const std::string>(std::size_t(size), 'x');
    return file;
}

served_file image_file(std::uint64_t size)
{
    served_file file = text_file(size);
    file.content_type = "image/png";
    return file;
}

served_file live_page()
{
    served_file file = text_file(3000, true);
    file.content_type = "text/html";
    file.added = true;
    return file;
}

std::optional<std::string> field(const reply &r, std::string_view name)
{
    const std::optional<std::string_view> value = field_of(r, name);
    return value ? std::optional<std::string>(*value) : std::nullopt;
}

struct reply_case {
    const char *name;
    std::function<request_facts()> request;
    std::function<requested()> what;
    bool live_reload;
    unsigned status;
    body_source body;
    std::optional<std::uint64_t> content_length;
    // Fields the reply must carry (name, value), and must not carry (name, "").
    std::vector<std::pair<std::string, std::string>> has;
    std::vector<std::string> lacks;
};

void PrintTo(const reply_case &c, std::ostream *os)
{
    *os << c.name;
}

request_facts get() { return {}; }
request_facts head()
{
    request_facts r;
    r.head = true;
    return r;
}
request_facts with(std::function<void(request_facts &)> change)
{
    request_facts r;
    change(r);
    return r;
}

class Reply : public ::testing::TestWithParam<reply_case> {};

TEST_P(Reply, IsDecidedWholeBeforeAnythingIsSent)
{
    const reply_case &c = GetParam();
    const request_facts request = c.request();
    const reply r = decide_reply(request, c.what(), c.live_reload ? LIVE_RELOAD_ADDITION : 0);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.content_length, c.content_length);
    for (const auto &[name, value] : c.has)
        EXPECT_EQ(field(r, name), value) << name;
    for (const auto &name : c.lacks)
        EXPECT_FALSE(field(r, name)) << name;
    // HEAD: the same reply without its body, and nothing logged as sent.
    EXPECT_EQ(r.send_body, !request.head);
    if (request.head || c.status == 304)
        EXPECT_EQ(r.logged_bytes, std::optional<std::uint64_t>(0));
    const std::string head_text = reply_head(r, "Wed, 16 Dec 2026 09:00:00 GMT");
    EXPECT_TRUE(head_text.ends_with("\r\n\r\n"));
    EXPECT_EQ(head_text.find("Content-Length") != std::string::npos, c.content_length.has_value());
}

INSTANTIATE_TEST_SUITE_P(Cases, Reply, ::testing::Values(
    reply_case{"FileFromDisk", get, [] { return text_file(100000); }, false, 200, body_source::file_range, 100000,
               {{"Accept-Ranges", "bytes"}, {"ETag", "\"abc-100000\""}, {"Vary", "Accept-Encoding"}, {"Cache-Control", "no-cache"}}, {"Content-Encoding"}},
    reply_case{"HeadOfAFile", head, [] { return text_file(100000); }, false, 200, body_source::file_range, 100000,
               {{"Accept-Ranges", "bytes"}}, {}},
    reply_case{"KeptFile", get, [] { return text_file(500, true); }, false, 200, body_source::memory, 500, {}, {}},
    reply_case{"ImageHasNoVary", get, [] { return image_file(5000); }, false, 200, body_source::file_range, 5000, {}, {"Vary"}},
    reply_case{"EmptyFile", get, [] { return text_file(0, true); }, false, 200, body_source::none, 0, {}, {}},
    reply_case{"IfNoneMatch", [] { return with([](request_facts &r) { r.if_none_match = "W/\"x\", \"abc-100\""; }); },
               [] { return text_file(100); }, false, 304, body_source::none, std::nullopt,
               {{"ETag", "\"abc-100\""}, {"Cache-Control", "no-cache"}}, {"Content-Type", "Accept-Ranges"}},
    reply_case{"IfNoneMatchOfTheGzipForm", [] { return with([](request_facts &r) { r.if_none_match = "\"abc-5000-gzip\""; r.takes_gzip = true; }); },
               [] { return text_file(5000); }, false, 304, body_source::none, std::nullopt, {{"ETag", "\"abc-5000-gzip\""}}, {}},
    reply_case{"HeadIfNoneMatch", [] { return with([](request_facts &r) { r.head = true; r.if_none_match = "*"; }); },
               [] { return text_file(100); }, false, 304, body_source::none, std::nullopt, {}, {}},
    reply_case{"IfModifiedSinceLater", [] { return with([](request_facts &r) { r.if_modified_since = "Sun, 09 Sep 2001 01:46:41 GMT"; }); },
               [] { return text_file(100); }, false, 304, body_source::none, std::nullopt, {}, {}},
    reply_case{"IfModifiedSinceEarlier", [] { return with([](request_facts &r) { r.if_modified_since = "Sun, 09 Sep 2001 01:46:39 GMT"; }); },
               [] { return text_file(100); }, false, 200, body_source::file_range, 100, {}, {}},
    reply_case{"Range", [] { return with([](request_facts &r) { r.range = "bytes=10-19"; }); },
               [] { return image_file(100); }, false, 206, body_source::file_range, 10, {{"Content-Range", "bytes 10-19/100"}}, {}},
    reply_case{"RangeWithAStaleIfRange", [] { return with([](request_facts &r) { r.range = "bytes=10-19"; r.if_range = "\"old\""; }); },
               [] { return image_file(100); }, false, 200, body_source::file_range, 100, {}, {"Content-Range"}},
    reply_case{"RangeBeyondTheEnd", [] { return with([](request_facts &r) { r.range = "bytes=200-"; }); },
               [] { return image_file(100); }, false, 416, body_source::memory, 130, {{"Content-Range", "bytes */100"}}, {}},
    reply_case{"Gzip", [] { return with([](request_facts &r) { r.takes_gzip = accepts_gzip("gzip, br"); }); },
               [] { return text_file(5000); }, false, 200, body_source::file_gzip, std::nullopt,
               {{"Content-Encoding", "gzip"}, {"ETag", "\"abc-5000-gzip\""}, {"Vary", "Accept-Encoding"}}, {"Accept-Ranges"}},
    reply_case{"GzipRefused", [] { return with([](request_facts &r) { r.takes_gzip = accepts_gzip("gzip;q=0"); }); },
               [] { return text_file(5000); }, false, 200, body_source::file_range, 5000, {}, {"Content-Encoding"}},
    reply_case{"TooSmallToCompress", [] { return with([](request_facts &r) { r.takes_gzip = true; }); },
               [] { return text_file(1000); }, false, 200, body_source::file_range, 1000, {}, {"Content-Encoding"}},
    reply_case{"RangeIsOfTheFileItself", [] { return with([](request_facts &r) { r.takes_gzip = true; r.range = "bytes=0-9"; }); },
               [] { return text_file(5000); }, false, 206, body_source::file_range, 10, {}, {"Content-Encoding"}},
    reply_case{"LargeTextIsStreamedCompressed", [] { return with([](request_facts &r) { r.takes_gzip = true; }); },
               [] { return text_file(COMPRESS_LARGEST + 1); }, false, 200, body_source::gzip_stream, std::nullopt,
               {{"Transfer-Encoding", "chunked"}, {"Content-Encoding", "gzip"}}, {}},
    reply_case{"ButNotToHttp10", [] { return with([](request_facts &r) { r.takes_gzip = true; r.http10 = true; }); },
               [] { return text_file(COMPRESS_LARGEST + 1); }, false, 200, body_source::file_range, COMPRESS_LARGEST + 1, {}, {"Content-Encoding"}},
    reply_case{"IfRangeWithTheDateOfAnOldVersion", [] { return with([](request_facts &r) {
                   r.range = "bytes=10-19"; r.if_range = "Sun, 09 Sep 2001 01:46:40 GMT"; r.now = 1000000005; }); },
               [] { return image_file(100); }, false, 206, body_source::file_range, 10, {}, {}},
    // Within its own second the date may name two versions: the whole file, never a part.
    reply_case{"IfRangeWithTheDateOfTheCurrentSecond", [] { return with([](request_facts &r) {
                   r.range = "bytes=10-19"; r.if_range = "Sun, 09 Sep 2001 01:46:40 GMT"; r.now = 1000000000; }); },
               [] { return image_file(100); }, false, 200, body_source::file_range, 100, {}, {"Content-Range"}},
    // Past the bounds on compression, a file goes as it is.
    reply_case{"NoRoomToCompress", [] { return with([](request_facts &r) { r.takes_gzip = true; r.room_to_compress = false; }); },
               [] { return text_file(5000); }, false, 200, body_source::file_range, 5000, {}, {"Content-Encoding"}},
    reply_case{"NoRoomButTheFormIsKept", [] { return with([](request_facts &r) { r.takes_gzip = true; r.room_to_compress = false; }); },
               [] { served_file f = text_file(5000); f.gzip_kept = true; return f; }, false, 200, body_source::file_gzip, std::nullopt,
               {{"Content-Encoding", "gzip"}}, {}},
    reply_case{"NoRoomToStream", [] { return with([](request_facts &r) { r.takes_gzip = true; r.room_to_stream = false; }); },
               [] { return text_file(COMPRESS_LARGEST + 1); }, false, 200, body_source::file_range, COMPRESS_LARGEST + 1, {}, {"Content-Encoding"}},
    // HEAD does not compress to learn a length.
    reply_case{"HeadOfAGzipFormNotKept", [] { return with([](request_facts &r) { r.takes_gzip = true; r.head = true; }); },
               [] { return text_file(5000); }, false, 200, body_source::none, std::nullopt,
               {{"Content-Encoding", "gzip"}, {"ETag", "\"abc-5000-gzip\""}}, {}},
    reply_case{"StillChanging", get, [] { return status_page{503, "Retry-After", "1"}; }, false, 503, body_source::memory, 128,
               {{"Retry-After", "1"}, {"Cache-Control", "no-cache"}}, {}},
    reply_case{"LivePageGoesWhole", [] { return with([](request_facts &r) { r.range = "bytes=0-9"; }); },
               live_page, true, 200, body_source::memory, 3000, {}, {"Accept-Ranges", "Content-Range"}},
    // Status pages are checked again like everything else: a browser never keeps a 301 for good.
    reply_case{"Missing", get, [] { return status_page{404}; }, false, 404, body_source::memory, 118,
               {{"Content-Type", "text/html; charset=utf-8"}, {"Cache-Control", "no-cache"}}, {}},
    reply_case{"Malformed", get, [] { return status_page{400}; }, false, 400, body_source::memory, 120,
               {{"Cache-Control", "no-cache"}}, {}},
    reply_case{"HeaderTooLarge", get, [] { return status_page{431}; }, false, 431, body_source::memory, 140,
               {{"Cache-Control", "no-cache"}}, {}},
    reply_case{"RangeOutside", [] { return with([](request_facts &r) { r.range = "bytes=500-"; }); },
               [] { return text_file(100); }, false, 416, body_source::memory, 130,
               {{"Content-Range", "bytes */100"}, {"Cache-Control", "no-cache"}}, {"ETag"}},
    reply_case{"HeadOfMissing", head, [] { return status_page{404}; }, false, 404, body_source::memory, 118, {}, {}},
    reply_case{"Redirect", get, [] { return status_page{301, "Location", "/sub/?x=1"}; }, false, 301, body_source::memory, 126,
               {{"Location", "/sub/?x=1"}, {"Cache-Control", "no-cache"}}, {}},
    reply_case{"OtherMethod", get, [] { return status_page{405, "Allow", "GET, HEAD"}; }, false, 405, body_source::memory, 127,
               {{"Allow", "GET, HEAD"}, {"Cache-Control", "no-cache"}}, {}},
    reply_case{"Listing", get, [] { return folder_listing{std::string(2000, 'a')}; }, false, 200, body_source::memory, 2000,
               {{"Vary", "Accept-Encoding"}, {"Cache-Control", "no-cache"}}, {"Content-Encoding"}},
    reply_case{"EventStream", get, [] { return event_stream_request{}; }, true, 200, body_source::none, std::nullopt,
               {{"Content-Type", "text/event-stream"}}, {}},
    // A private server's door: one page whatever was asked, no live-reload script even while on.
    reply_case{"ClosedDoor", get, [] { return closed_door{403}; }, true, 403, body_source::memory, 224,
               {{"Content-Type", "text/html; charset=utf-8"}, {"Cache-Control", "no-store"}}, {"Set-Cookie", "ETag", "Retry-After"}},
    reply_case{"HeadOfTheClosedDoor", head, [] { return closed_door{403}; }, true, 403, body_source::memory, 224, {}, {}},
    reply_case{"SlowedDown", get, [] { return closed_door{429}; }, false, 429, body_source::memory, 179,
               {{"Retry-After", "60"}, {"Cache-Control", "no-store"}}, {}},
    // The cookie goes with whatever a person's link brings, a 304 too.
    reply_case{"InvitedWithAKey", [] { return with([](request_facts &r) { r.set_cookie = "plorin_8080=k; Path=/"; }); },
               [] { return text_file(100); }, false, 200, body_source::file_range, 100, {{"Set-Cookie", "plorin_8080=k; Path=/"}}, {}},
    reply_case{"InvitedWithAKeyNotModified", [] { return with([](request_facts &r) {
                   r.set_cookie = "plorin_8080=k; Path=/"; r.if_none_match = "\"abc-100\""; }); },
               [] { return text_file(100); }, false, 304, body_source::none, std::nullopt, {{"Set-Cookie", "plorin_8080=k; Path=/"}}, {}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(Reply, AMissingPageCarriesTheLiveReloadScriptOnlyWhileItIsOn)
{
    const reply on = decide_reply({}, status_page{404}, true);
    const reply off = decide_reply({}, status_page{404}, false);
    EXPECT_NE(on.memory->find(additions_snippet(LIVE_RELOAD_ADDITION)), std::string::npos);
    EXPECT_EQ(off.memory->find("<script"), std::string::npos);
    EXPECT_EQ(decide_reply({}, status_page{403}, true).memory->find("<script"), std::string::npos);
}

TEST(Reply, ACompressedListingIsGzipOfThePage)
{
    const std::string page(5000, 'a');
    request_facts request;
    request.takes_gzip = true;
    const reply r = decide_reply(request, folder_listing{page}, false);
    EXPECT_EQ(field(r, "Content-Encoding"), "gzip");
    EXPECT_LT(*r.content_length, page.size());
}

TEST(Reply, TheHeadIsExactAndTheConnectionEndsWhenAsked)
{
    request_facts request;
    request.keep_alive = false;
    reply r = decide_reply(request, text_file(100), false);
    EXPECT_EQ(reply_head(r, "Wed, 16 Dec 2026 09:00:00 GMT"),
              "HTTP/1.1 200 OK\r\nServer: Plorin\r\nDate: Wed, 16 Dec 2026 09:00:00 GMT\r\nContent-Length: 100\r\n"
              "Connection: close\r\nContent-Type: text/css\r\nLast-Modified: Sun, 09 Sep 2001 01:46:40 GMT\r\n"
              "ETag: \"abc-100\"\r\nVary: Accept-Encoding\r\nAccept-Ranges: bytes\r\nCache-Control: no-cache\r\n\r\n");
    EXPECT_FALSE(decide_reply({}, event_stream_request{}, true).keep_alive);
}

TEST(Reply, AGzipFormCompletesTheReplyWithItsLength)
{
    request_facts request;
    request.takes_gzip = true;
    reply r = decide_reply(request, text_file(5000), false);
    complete_gzip_reply(r, std::make_shared<const std::string>(700, 'z'));
    EXPECT_EQ(r.content_length, 700u);
    EXPECT_EQ(r.logged_bytes, 700u);
    request.head = true;
    served_file kept = text_file(5000);
    kept.gzip_kept = true;
    reply h = decide_reply(request, kept, false);
    complete_gzip_reply(h, std::make_shared<const std::string>(700, 'z'));
    EXPECT_EQ(h.content_length, 700u);
    EXPECT_EQ(h.logged_bytes, 0u);
}

} // namespace
