// What the worker writes is what the window reads: both sides use the one protocol header, and
// these cases hold them to it.
#include "common/worker_protocol.h"

#include <gtest/gtest.h>

namespace {

struct log_case {
    const char *client;
    // The invited person a private server let in; "" for none.
    const char *user;
    const char *request_line;
    unsigned status;
    std::optional<std::uint64_t> bytes;
    // What the window reads back: nothing, or the method and target.
    bool readable;
    const char *method;
    const char *target;
};

void PrintTo(const log_case &c, std::ostream *os)
{
    *os << c.request_line;
}

class RequestLog : public ::testing::TestWithParam<log_case> {};

TEST_P(RequestLog, TheWindowReadsWhatTheWorkerWrote)
{
    const log_case &c = GetParam();
    const std::string line = request_log_line(c.client, c.user, log_time_text(0), c.request_line, c.status, c.bytes);
    ASSERT_TRUE(line.ends_with('\n'));
    EXPECT_EQ(line.find('\n'), line.size() - 1) << "one line, whatever the request held";
    const std::optional<logged_request> read = read_request_log_line(std::string_view(line).substr(0, line.size() - 1));
    ASSERT_EQ(read.has_value(), c.readable) << line;
    if (!read)
        return;
    EXPECT_EQ(read->client, c.client);
    EXPECT_EQ(read->user, c.user);
    EXPECT_EQ(read->method, c.method);
    EXPECT_EQ(read->target, c.target);
    EXPECT_EQ(read->status, c.status);
    EXPECT_EQ(read->bytes, c.bytes);
}

INSTANTIATE_TEST_SUITE_P(Lines, RequestLog, ::testing::Values(
    log_case{"127.0.0.1", "", "GET /start.html HTTP/1.1", 200, 1234, true, "GET", "/start.html"},
    log_case{"10.0.0.7", "", "HEAD /a%20b/ HTTP/1.0", 304, 0, true, "HEAD", "/a%20b/"},
    log_case{"127.0.0.1", "", "GET /.plorin/events HTTP/1.1", 200, std::nullopt, true, "GET", "/.plorin/events"},
    // A forged quote, line end or escape in the target stays inside the one line.
    log_case{"127.0.0.1", "", "GET /x\" 200 1\n127.0.0.9 - - [x] \"GET /y HTTP/1.1", 404, 9, true, "GET",
             "/x\\x22"},
    log_case{"127.0.0.1", "", "GET /back\\slash HTTP/1.1", 404, 9, true, "GET", "/back\\x5cslash"},
    // Text that would reorder or hide what follows, in the log and in the window, is shown as its
    // bytes: a right-to-left override, a C1 control, a zero-width space, a lone byte that is no
    // UTF-8, an overlong form; Chinese stays as it is.
    log_case{"127.0.0.1", "", "GET /\u202Etxt.exe HTTP/1.1", 404, 9, true, "GET", "/\\xe2\\x80\\xaetxt.exe"},
    log_case{"127.0.0.1", "", "GET /a\xC2\x9B" "b HTTP/1.1", 404, 9, true, "GET", "/a\\xc2\\x9bb"},
    log_case{"127.0.0.1", "", "GET /a\u200Bb HTTP/1.1", 404, 9, true, "GET", "/a\\xe2\\x80\\x8bb"},
    log_case{"127.0.0.1", "", "GET /a\x9B" "b HTTP/1.1", 404, 9, true, "GET", "/a\\x9bb"},
    log_case{"127.0.0.1", "", "GET /a\xC0\xAF" "b HTTP/1.1", 404, 9, true, "GET", "/a\\xc0\\xafb"},
    log_case{"127.0.0.1", "", "GET /原型/首页.html HTTP/1.1", 200, 9, true, "GET", "/原型/首页.html"},
    // The person a private server let in, whatever their name holds, stays one field.
    log_case{"192.168.1.30", "张三", "GET /start.html?key=*** HTTP/1.1", 200, 10, true, "GET", "/start.html?key=***"},
    log_case{"192.168.1.30", "产品 组 [设计] 100%", "GET / HTTP/1.1", 200, 10, true, "GET", "/"},
    log_case{"192.168.1.30", "x\" 200 1\n- - [", "GET / HTTP/1.1", 200, 10, true, "GET", "/"},
    // A request that could not be read is logged as "-" and is no visit.
    log_case{"127.0.0.1", "", "-", 400, 120, false, "", ""}));

TEST(WorkerProtocol, TheAddressMessageBeginsWithWhatTheWindowWaitsFor)
{
    const std::string message = address_message("192.168.1.20", 8080, "C:\\tools\\srv/prototypes");
    EXPECT_EQ(message, "serving at: 192.168.1.20:8080\nprototypes directory: C:\\tools\\srv/prototypes");
    EXPECT_TRUE(message.starts_with(SERVING_MARK));
    EXPECT_EQ(role_flag(worker_job::plorin_server), "--serve");
}

TEST(WorkerProtocol, ThePersonIsTheThirdFieldOfTheCommonLogFormat)
{
    EXPECT_EQ(request_log_line("10.0.0.7", "", "01/Jan/1970:00:00:00 +0000", "GET / HTTP/1.1", 200, 5),
              "10.0.0.7 - - [01/Jan/1970:00:00:00 +0000] \"GET / HTTP/1.1\" 200 5\n");
    EXPECT_EQ(request_log_line("10.0.0.7", "产品 组", "01/Jan/1970:00:00:00 +0000", "GET / HTTP/1.1", 200, 5),
              "10.0.0.7 - 产品%20组 [01/Jan/1970:00:00:00 +0000] \"GET / HTTP/1.1\" 200 5\n");
    EXPECT_EQ(private_cookie_name(8080), "plorin_8080");
}

TEST(WorkerProtocol, LinesThatAreNoLogLinesAreNotRead)
{
    for (const char *line : {"", "serving at: 1.2.3.4:80", "a \"GET / HTTP/1.1\"", "a \"GET / HTTP/1.1\" OK 12"})
        EXPECT_FALSE(read_request_log_line(line)) << line;
}

} // namespace
