// A private server against the real worker, on loopback: who gets in, what a stranger sees (the
// same page whatever they ask for), how failures are slowed, and what the log keeps of a key.
#include "common/worker_protocol.h"
#include "support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <thread>

#ifndef _WIN32
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace {

const std::string START_PAGE = "<html><body>原型</body></html>\n";

// The reply without its Date, which moves with the clock.
std::string without_date(const std::string &response)
{
    return std::regex_replace(response, std::regex("Date: [^\r]*\r\n"), "");
}

// "NAME: LINK" lines after the address lines, as the worker writes them for --private.
std::string link_of(const std::string &out, const std::string &name)
{
    const std::size_t at = out.find("\n" + name + ": ");
    if (at == std::string::npos)
        return {};
    const std::size_t from = at + name.size() + 3;
    return out.substr(from, out.find('\n', from) - from);
}

std::string key_of(const std::string &link)
{
    const std::size_t at = link.find("?key=");
    return at == std::string::npos ? std::string() : link.substr(at + 5);
}

// Reads what the worker writes until `done` holds (bounded); whether it did.
bool read_until(child_process &worker, const std::function<bool()> &done, int timeout_ms)
{
    return wait_until(
        [&] {
            if (done())
                return true;
            wait_for_output(worker, "\x01", 20); // reads what has come, briefly
            return false;
        },
        timeout_ms, 0);
}

// Until a whole line has come on standard output after `prefix`, looked for from `from`.
bool wait_for_line(child_process &worker, const std::string &prefix, std::size_t from = 0, int timeout_ms = 10000)
{
    return read_until(
        worker,
        [&] {
            const std::size_t at = worker.out.find(prefix, from);
            return at != std::string::npos && worker.out.find('\n', at) != std::string::npos;
        },
        timeout_ms);
}

// Until `text` is in the request log, on standard error.
bool wait_for_log(child_process &worker, const std::string &text, int timeout_ms = 5000)
{
    return read_until(worker, [&] { return worker.err.find(text) != std::string::npos; }, timeout_ms);
}

bool stdin_reaches_worker()
{
    // Wine hands the Windows worker a Unix pipe, which it cannot poll; test_windows drives the
    // same commands through the window's Windows pipes.
    return worker_executable() == program_executable();
}

class PrivateServer : public ::testing::Test {
protected:
    std::string top, site;
    child_process worker;
    int port = 0;
    std::string zhang, li; // their keys

    void SetUp() override
    {
        top = make_temp_dir();
        site = top + "/原型";
        fs::create_directories(site + "/sub");
        write_file(site + "/start.html", START_PAGE);
        write_file(site + "/sub/style.css", "body { color: red }\n");
        worker = start_child(worker_executable(), {std::string(SERVE_FLAG), site, "0", "--private", "张三", "产品 组"}, {}, true);
        ASSERT_TRUE(wait_for_line(worker, "\n产品 组: ")) << worker.out << worker.err;
        const std::size_t line_end = worker.out.find('\n');
        port = std::atoi(worker.out.c_str() + worker.out.rfind(':', line_end) + 1);
        zhang = key_of(link_of(worker.out, "张三"));
        li = key_of(link_of(worker.out, "产品 组"));
    }

    void TearDown() override
    {
        kill_child(worker);
        fs::remove_all(top);
    }

    std::string get(const std::string &target, const std::string &headers = {}, const std::string &method = "GET")
    {
        return http_exchange(port, method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers + "Connection: close\r\n\r\n");
    }
    std::string cookie(const std::string &key) { return "Cookie: " + private_cookie_name(port) + "=" + key + "\r\n"; }
};

TEST_F(PrivateServer, EachPersonGetsALinkOfTheirOwnWithAKeyOfAtLeast128Bits)
{
    const std::string link = link_of(worker.out, "张三");
    EXPECT_TRUE(std::regex_match(link, std::regex("http://[0-9.]+:" + std::to_string(port) + "/start\\.html\\?key=[A-Za-z0-9_-]{32}")))
        << link;
    EXPECT_NE(zhang, li);
    EXPECT_EQ(key_of(link_of(worker.out, "产品 组")).size(), 32u); // 192 bits
    // The names come after the address lines.
    EXPECT_LT(worker.out.find(SERVING_MARK), worker.out.find("张三: "));
}

TEST_F(PrivateServer, OnlyAnInvitedKeyOrItsCookieGetsIn)
{
    const std::string closed = without_date(get("/start.html"));
    ASSERT_EQ(status_of(closed), 403) << closed;
    EXPECT_NE(body_of(closed).find("请向分享它的设计师索取你的专属链接"), std::string::npos) << closed;
    EXPECT_EQ(body_of(closed).find("script"), std::string::npos) << "no live-reload script";

    struct access_case {
        const char *name;
        std::string target;
        std::string headers;
        int status;
        std::string cookie_key; // the key of the cookie set; empty: none
    };
    const std::string other_port_cookie = "Cookie: " + private_cookie_name(port + 1) + "=" + zhang + "\r\n";
    const std::vector<access_case> cases{
        {"no key", "/start.html", "", 403, ""},
        {"a wrong key", "/start.html?key=" + std::string(32, 'A'), "", 403, ""},
        {"a key cut short", "/start.html?key=" + zhang.substr(0, 31), "", 403, ""},
        {"a valid key", "/start.html?key=" + zhang, "", 200, zhang},
        {"a valid key among other parameters", "/start.html?v=2&key=" + li + "&x", "", 200, li},
        {"its cookie alone, for a subresource", "/sub/style.css", cookie(zhang), 200, ""},
        {"its cookie among others", "/sub/style.css", "Cookie: a=1; " + private_cookie_name(port) + "=" + li + "; b=2\r\n", 200, ""},
        {"the cookie of another port's server", "/sub/style.css", other_port_cookie, 403, ""},
        {"a wrong cookie", "/sub/style.css", cookie(std::string(32, 'A')), 403, ""},
    };
    for (const access_case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string response = get(c.target, c.headers);
        EXPECT_EQ(status_of(response), c.status) << response;
        const std::string set_cookie = header_of(response, "Set-Cookie");
        if (!c.cookie_key.empty())
            EXPECT_EQ(set_cookie, private_cookie_name(port) + "=" + c.cookie_key + "; Path=/; Max-Age=2592000; HttpOnly; SameSite=Lax");
        else
            EXPECT_EQ(set_cookie, "");
        if (c.status == 403)
            EXPECT_EQ(without_date(response), closed) << "the same bytes for every refusal";
    }
    EXPECT_EQ(status_of(get("/sub/", cookie(zhang))), 200) << "the listing, for the invited";
    EXPECT_EQ(status_of(get("/missing.html", cookie(zhang))), 404);
}

TEST_F(PrivateServer, AStrangerGetsTheSamePageWhateverTheyAskFor)
{
    const std::string closed = without_date(get("/start.html"));
    ASSERT_EQ(status_of(closed), 403);

    // A stranger learns nothing of what the folder holds: the same status and bytes for a file, a
    // folder, a path that does not exist and live reload's own paths; HEAD likewise, without a body.
    // (Nine paths, each asked twice: fewer failures than slow an address down.)
    for (const std::string target : {"/start.html", "/sub/", "/missing.html", "/", "/.plorin/events",
                                     "/.plorin/live-reload.js", "/.plorin/review.js", "/.plorin/remarks?page=/start.html",
                                     "/../etc/passwd"}) {
        SCOPED_TRACE(target);
        EXPECT_EQ(without_date(get(target)), closed);
        const std::string head = without_date(get(target, "", "HEAD"));
        EXPECT_EQ(head, closed.substr(0, closed.find("\r\n\r\n") + 4));
    }
}

TEST_F(PrivateServer, TheLogNamesThePersonAndNeverHoldsAKey)
{
    get("/start.html?key=" + zhang);
    get("/sub/style.css", cookie(li));
    get("/start.html?key=" + std::string(32, 'B'));
    ASSERT_TRUE(wait_for_log(worker, "\" 403 ")) << worker.err;
    const std::string log = worker.err;
    EXPECT_NE(log.find(" - 张三 ["), std::string::npos) << log;
    EXPECT_NE(log.find("\"GET /start.html?key=*** HTTP/1.1\" 200"), std::string::npos) << log;
    EXPECT_NE(log.find(" - 产品%20组 ["), std::string::npos) << log;
    EXPECT_NE(log.find(" - - [") , std::string::npos) << "a stranger is nobody";
    for (const std::string &key : {zhang, li, std::string(32, 'B')})
        EXPECT_EQ(log.find(key), std::string::npos) << log;
    EXPECT_EQ(worker.out.find("key=***"), std::string::npos);
}

TEST_F(PrivateServer, AnAddressThatKeepsFailingIsSlowedButTheInvitedNeverAre)
{
    for (int i = 0; i < 20; ++i)
        ASSERT_EQ(status_of(get("/start.html?key=guess" + std::to_string(i))), 403) << i;
    const std::string slowed = get("/start.html");
    EXPECT_EQ(status_of(slowed), 429) << slowed;
    EXPECT_EQ(header_of(slowed, "Retry-After"), "60");
    EXPECT_EQ(status_of(get("/start.html?key=" + std::string(32, 'A'))), 429);
    // The same address, with a valid key or cookie: served at once.
    EXPECT_EQ(status_of(get("/start.html?key=" + zhang)), 200);
    EXPECT_EQ(status_of(get("/sub/style.css", cookie(li))), 200);
    EXPECT_EQ(status_of(get("/start.html")), 429);
}

TEST_F(PrivateServer, AWithdrawnKeyNeverGetsInAndPrivateTurnsOffAndOnAgain)
{
    if (!stdin_reaches_worker())
        GTEST_SKIP() << "commands on standard input: test_windows drives them through Windows pipes";
    send_to_child(worker, std::string(INVITE_COMMAND) + "new-key-for-wang-wu-0123456789ab 王五\n");
    ASSERT_TRUE(wait_for_output(worker, std::string(INVITED_ANSWER) + "王五\n"));
    EXPECT_EQ(status_of(get("/start.html?key=new-key-for-wang-wu-0123456789ab")), 200);

    send_to_child(worker, std::string(WITHDRAW_COMMAND) + zhang + "\n");
    ASSERT_TRUE(wait_for_output(worker, std::string(WITHDRAWN_ANSWER) + "张三\n"));
    EXPECT_EQ(status_of(get("/start.html?key=" + zhang)), 403);
    EXPECT_EQ(status_of(get("/sub/style.css", cookie(zhang))), 403) << "its cookie goes with it";
    EXPECT_EQ(status_of(get("/sub/style.css", cookie(li))), 200) << "the others stay";
    EXPECT_EQ(worker.out.find(zhang, worker.out.find(WITHDRAWN_ANSWER)), std::string::npos) << "answers never hold a key";

    send_to_child(worker, std::string(PRIVATE_OFF_COMMAND) + "\n");
    ASSERT_TRUE(wait_for_output(worker, std::string(PRIVATE_OFF_ANSWER) + "\n"));
    EXPECT_EQ(body_of(get("/start.html")), START_PAGE) << "open to everyone again at once";
    send_to_child(worker, std::string(PRIVATE_ON_COMMAND) + "\n");
    ASSERT_TRUE(wait_for_output(worker, std::string(PRIVATE_ON_ANSWER) + "\n"));
    EXPECT_EQ(status_of(get("/start.html")), 403);
    EXPECT_EQ(status_of(get("/start.html?key=" + li)), 200) << "the same people as before";
    EXPECT_EQ(status_of(get("/start.html?key=" + zhang)), 403) << "a withdrawn key stays withdrawn";
}

TEST_F(PrivateServer, SaysWhichVersionOfTheFolderIsSeenAfterEachExport)
{
    if (!stdin_reaches_worker())
        GTEST_SKIP() << "commands on standard input: test_windows drives them through Windows pipes";
    send_to_child(worker, std::string(PRIVATE_ON_COMMAND) + "\n");
    ASSERT_TRUE(wait_for_line(worker, std::string(EXPORT_TIME_ANSWER)));
    const std::size_t first = worker.out.find(EXPORT_TIME_ANSWER);
    const long long before = std::atoll(worker.out.c_str() + first + EXPORT_TIME_ANSWER.size());
    EXPECT_GT(before, 1'600'000'000);
    wait_until([] { return false; }, 1100); // the next version is a second later
    write_file(site + "/sub/new.html", "new export");
    ASSERT_TRUE(wait_for_line(worker, std::string(EXPORT_TIME_ANSWER), first + 1, 5000)) << worker.out;
    const std::size_t second = worker.out.find(EXPORT_TIME_ANSWER, first + 1);
    const long long after = std::atoll(worker.out.c_str() + second + EXPORT_TIME_ANSWER.size());
    EXPECT_GT(after, before);
}

// A stranger's request that cannot even be read tells them nothing either: the closed door, not a
// page saying what was wrong with it.
TEST_F(PrivateServer, AStrangersUnreadableRequestGetsTheClosedDoor)
{
    const std::string closed = without_date(get("/start.html"));
    ASSERT_EQ(status_of(closed), 403);
    const std::vector<std::string> unreadable{"GET /start.html HTTP/1.1\r\nHost: 127.0.0.1\r\nNo colon here\r\n\r\n",
                                              "GET /start.html HTTP/7.5\r\nHost: 127.0.0.1\r\n\r\n", "GET /a b HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
                                              "GET /start.html HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: " + std::string(20000, 'a') + "\r\n\r\n"};
    for (const std::string &request : unreadable) {
        SCOPED_TRACE(request.substr(0, 40));
        const std::string reply = without_date(http_exchange(port, request));
        EXPECT_EQ(status_of(reply), 403);
        EXPECT_EQ(body_of(reply), body_of(closed));
    }
}

// However a key is spelled in the target, the log (and so the window, which reads it) never holds it.
TEST_F(PrivateServer, AKeyInAnySpellingNeverReachesTheLog)
{
    std::string first_escaped = zhang;
    first_escaped.replace(0, 1, "%" + [](unsigned char c) {
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02X", c);
        return std::string(hex);
    }(static_cast<unsigned char>(zhang[0])));
    for (const std::string target : {"/start.html?KEY=" + zhang, "/start.html?%6Bey=" + zhang, "/start.html;key=" + zhang,
                                     "/start.html%3Fkey%3D" + zhang, "/start.html?k=" + first_escaped, "/" + li + "/a.html"})
        get(target);
    get("/end-of-spellings.html");
    ASSERT_TRUE(wait_for_log(worker, "/end-of-spellings.html")) << worker.err;
    for (const std::string &key : {zhang, li})
        EXPECT_EQ(worker.err.find(key), std::string::npos) << worker.err;
    EXPECT_NE(worker.err.find("GET /start.html;key=*** HTTP/1.1"), std::string::npos) << worker.err;
}

#ifndef _WIN32
// A connection held open by a test: a request sent, and whatever comes read as it comes.
struct held_connection {
    int fd = -1;
    std::string received;
    bool ended = false;

    held_connection(int port, const std::string &request, int receive_buffer = 0)
    {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (receive_buffer > 0)
            ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(std::uint16_t(port));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0
            || ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size()))
            ended = true;
    }
    ~held_connection() { ::close(fd); }
    held_connection(const held_connection &) = delete;
    held_connection &operator=(const held_connection &) = delete;

    // Reads for up to `ms`, or `most` bytes; true when the server ended the connection.
    bool ends_within(int ms, std::size_t most = std::size_t(-1))
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (!ended && received.size() < most && std::chrono::steady_clock::now() < deadline) {
            pollfd ready{fd, POLLIN, 0};
            if (::poll(&ready, 1, 20) <= 0)
                continue;
            char buffer[4096];
            const ssize_t got = ::recv(fd, buffer, std::min(sizeof buffer, most - received.size()), 0);
            if (got <= 0)
                ended = true;
            else
                received.append(buffer, std::size_t(got));
        }
        return ended;
    }
};

// Turning private on ends what anyone got while the server was open; withdrawing a person ends
// what their key let in: live reload's streams, downloads under way, and a request that waited for
// a file to settle is asked again and refused.
TEST_F(PrivateServer, WhatAccessWasWithdrawnFromEndsWhereItWasAlreadyOpen)
{
    if (!stdin_reaches_worker())
        GTEST_SKIP() << "commands on standard input: test_windows drives them through Windows pipes";
    write_file(site + "/video.bin", std::string(8 << 20, 'v'));
    const auto command = [&](std::string_view text, std::string_view answer) {
        const std::size_t from = worker.out.size();
        send_to_child(worker, std::string(text) + "\n");
        return wait_for_line(worker, std::string(answer), from);
    };
    ASSERT_TRUE(command(LIVE_RELOAD_ON_COMMAND, LIVE_RELOAD_ON_ANSWER));
    ASSERT_TRUE(command(PRIVATE_OFF_COMMAND, PRIVATE_OFF_ANSWER));
    const std::string stream_request = "GET /.plorin/events HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    held_connection stranger(port, stream_request + "\r\n");
    ASSERT_FALSE(stranger.ends_within(300));
    ASSERT_EQ(status_of(stranger.received), 200) << stranger.received;

    ASSERT_TRUE(command(PRIVATE_ON_COMMAND, PRIVATE_ON_ANSWER));
    EXPECT_TRUE(stranger.ends_within(2000)) << "a stream opened while the server was open";

    held_connection zhang_stream(port, stream_request + cookie(zhang) + "\r\n");
    held_connection li_download(port, "GET /video.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n" + cookie(li) + "\r\n", 32 * 1024);
    ASSERT_FALSE(zhang_stream.ends_within(300));
    ASSERT_EQ(status_of(zhang_stream.received), 200) << zhang_stream.received;
    ASSERT_FALSE(li_download.ends_within(300, 100000));
    ASSERT_EQ(status_of(li_download.received), 200);

    // A file just written: the request waits for it to settle, and the withdraw comes meanwhile.
    write_file(site + "/sub/fresh.html", "written a moment ago");
    held_connection waiting(port, "GET /sub/fresh.html HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + cookie(zhang) + "\r\n");
    ASSERT_TRUE(command(std::string(WITHDRAW_COMMAND) + zhang, std::string(WITHDRAWN_ANSWER) + "张三"));
    EXPECT_TRUE(zhang_stream.ends_within(2000)) << "a withdrawn person's stream";
    EXPECT_TRUE(waiting.ends_within(3000));
    EXPECT_EQ(status_of(waiting.received), 403) << waiting.received;
    EXPECT_FALSE(li_download.ends_within(200, 200000)) << "someone else's download goes on";

    ASSERT_TRUE(command(std::string(WITHDRAW_COMMAND) + li, std::string(WITHDRAWN_ANSWER) + "产品 组"));
    EXPECT_TRUE(li_download.ends_within(3000, std::size_t(20) << 20));
    EXPECT_LT(body_of(li_download.received).size(), std::size_t(8) << 20) << "cut short";
}

// The folder's version is worked out without holding up requests: with a hundred thousand files,
// requests made while it is walked are answered long before the walk ends.
TEST(PrivateVersion, ALargeFolderIsWalkedWithoutHoldingUpRequests)
{
    if (worker_executable() != program_executable())
        GTEST_SKIP() << "commands on standard input: test_windows drives them through Windows pipes";
    const std::string site = make_temp_dir();
    write_file(site + "/start.html", START_PAGE);
    for (int folder = 0; folder < 100; ++folder) {
        fs::create_directory(site + "/pages" + std::to_string(folder));
        for (int page = 0; page < 1000; ++page)
            std::ofstream(site + "/pages" + std::to_string(folder) + "/p" + std::to_string(page) + ".html");
    }
    child_process worker = start_child(worker_executable(), {std::string(SERVE_FLAG), site, "0", "--private", "张三"}, {}, true);
    ASSERT_TRUE(wait_for_line(worker, "\n张三: ")) << worker.out << worker.err;
    const std::size_t line_end = worker.out.find('\n');
    const int port = std::atoi(worker.out.c_str() + worker.out.rfind(':', line_end) + 1);
    const std::string key = key_of(link_of(worker.out, "张三"));
    std::this_thread::sleep_for(std::chrono::milliseconds(400));

    const std::size_t from = worker.out.size();
    const auto asked = std::chrono::steady_clock::now();
    send_to_child(worker, std::string(PRIVATE_ON_COMMAND) + "\n");
    ASSERT_TRUE(wait_for_line(worker, std::string(PRIVATE_ON_ANSWER), from));
    // Requests, one after another, until the version is said.
    std::chrono::steady_clock::duration slowest{};
    int answered = 0;
    while (worker.out.find(EXPORT_TIME_ANSWER, from) == std::string::npos
           && std::chrono::steady_clock::now() - asked < std::chrono::seconds(30)) {
        const auto sent = std::chrono::steady_clock::now();
        EXPECT_EQ(status_of(http_exchange(port, "GET /start.html?key=" + key + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")), 200);
        slowest = std::max(slowest, std::chrono::steady_clock::now() - sent);
        ++answered;
        wait_for_output(worker, "\x01", 3); // reads what has come

    }
    ASSERT_TRUE(wait_for_line(worker, std::string(EXPORT_TIME_ANSWER), from));
    const auto walk = std::chrono::steady_clock::now() - asked;
    const auto ms = [](auto d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
    EXPECT_GT(answered, 1) << "the walk took " << ms(walk) << " ms";
    EXPECT_LT(slowest * 3, walk) << "slowest request " << ms(slowest) << " ms, walk " << ms(walk) << " ms";
    kill_child(worker);
    fs::remove_all(site);
}
#endif

} // namespace
