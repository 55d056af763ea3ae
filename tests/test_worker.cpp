// The worker role against the real executable, on loopback.
#include "common/worker_protocol.h"
#include "worker/page_additions.h"
#include "support.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <atomic>
#include <functional>
#include <thread>

namespace fs = std::filesystem;

namespace {

const std::string START_PAGE = "<html><body>原型 start</body></html>\n";

std::string big_content()
{
    std::string content(200000, '\0');
    for (size_t i = 0; i < content.size(); ++i)
        content[i] = char((i * 7919) % 251);
    return content;
}

// A script as an export carries them: text that compresses well.
std::string script()
{
    std::string text;
    for (int i = 0; text.size() < 30000; ++i)
        text += "function prototype_" + std::to_string(i) + "(element) { return element.value * " + std::to_string(i % 7) + "; }\n";
    return text;
}

class Worker : public ::testing::Test {
protected:
    static inline std::string top;
    static inline std::string site;
    static inline child_process worker;
    static inline int port = 0;

    static void SetUpTestSuite()
    {
        top = make_temp_dir();
        site = top + "/原型 site"; // a non-ASCII folder, as many exports are named
        fs::create_directories(site + "/sub");
        fs::create_directories(site + "/idx");
        fs::create_directories(site + "/names/Zeta");
        fs::create_directories(top + "/outside");
        write_file(site + "/start.html", START_PAGE);
        write_file(site + "/app.js", script());
        write_file(site + "/pic.png", big_content().substr(0, 5000));
        write_file(site + "/big.bin", big_content());
        write_file(site + "/huge.bin", "");
        fs::resize_file(site + "/huge.bin", 64 << 20); // more than any socket buffer holds
        write_file(site + "/sub/a.txt", "a");
        write_file(site + "/idx/index.html", "index page");
        for (const char *name : {"中文.txt", "a b.txt", "&<>\"'.txt", "100%.txt", "alpha.txt"})
            write_file(site + "/names/" + name, "x");
        write_file(top + "/outside/secret.txt", "TOPSECRET");
        fs::create_directory_symlink(top + "/outside", site + "/out");
        fs::create_symlink(top + "/outside/secret.txt", site + "/secret_link.txt");
        port = start_worker(worker, site);
        ASSERT_GT(port, 0) << worker.err;
    }

    static void TearDownTestSuite()
    {
        kill_child(worker);
        fs::remove_all(top);
    }
};

TEST_F(Worker, AnnouncesItselfAndServesFilesByteExact)
{
    EXPECT_NE(worker.out.find("\nprototypes directory: " + site + "\n"), std::string::npos);
    ASSERT_TRUE(wait_for_output(worker, "请在地址后加上'/start.html'以保证浏览体验\n"));

    const std::string page = http_get(port, "/start.html");
    EXPECT_EQ(status_of(page), 200);
    EXPECT_EQ(body_of(page), START_PAGE);
    EXPECT_EQ(header_of(page, "Content-Type"), "text/html");
    EXPECT_EQ(header_of(page, "Cache-Control"), "no-cache");

    EXPECT_EQ(body_of(http_get(port, "/names/%E4%B8%AD%E6%96%87.txt")), "x");

    const std::string big = http_get(port, "/big.bin");
    EXPECT_EQ(header_of(big, "Content-Length"), "200000");
    EXPECT_TRUE(body_of(big) == big_content());

    const std::string head = http_exchange(port, "HEAD /start.html HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(status_of(head), 200);
    EXPECT_EQ(header_of(head, "Content-Length"), std::to_string(START_PAGE.size()));
    EXPECT_EQ(body_of(head), "");
}

TEST_F(Worker, ListsFoldersWithEscapedNamesSortedIgnoringCase)
{
    const std::string listing = http_get(port, "/names/");
    ASSERT_EQ(status_of(listing), 200);
    EXPECT_EQ(header_of(listing, "Content-Type"), "text/html; charset=utf-8");
    const std::string body = body_of(listing);
    const char *expected[] = {
        "<a href=\"%26%3C%3E%22%27.txt\">&amp;&lt;&gt;&quot;&#39;.txt</a>",
        "<a href=\"100%25.txt\">100%.txt</a>",
        "<a href=\"a%20b.txt\">a b.txt</a>",
        "<a href=\"alpha.txt\">alpha.txt</a>",
        "<a href=\"Zeta/\">Zeta/</a>",
        "<a href=\"%E4%B8%AD%E6%96%87.txt\">中文.txt</a>",
    };
    size_t previous = 0;
    for (const char *entry : expected) {
        const size_t at = body.find(entry);
        ASSERT_NE(at, std::string::npos) << entry << "\n" << body;
        EXPECT_GT(at, previous) << entry;
        previous = at;
    }
}

TEST_F(Worker, FoldersRedirectToTheirSlashAndServeTheirIndex)
{
    const std::string moved = http_get(port, "/sub?x=1");
    EXPECT_EQ(status_of(moved), 301);
    EXPECT_EQ(header_of(moved, "Location"), "/sub/?x=1");
    EXPECT_EQ(header_of(moved, "Cache-Control"), "no-cache") << "a browser must not keep the redirect for good";
    // "//sub/" would send the browser to the host "sub".
    EXPECT_EQ(header_of(http_get(port, "//sub"), "Location"), "/sub/");
    EXPECT_EQ(body_of(http_get(port, "/idx/")), "index page");
    EXPECT_EQ(status_of(http_get(port, "/sub/")), 200);
}

TEST_F(Worker, RejectsOtherMethods)
{
    const std::string reply = http_exchange(port, "POST /start.html HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 3\r\nConnection: close\r\n\r\nabc");
    EXPECT_EQ(status_of(reply), 405);
    EXPECT_EQ(header_of(reply, "Allow"), "GET, HEAD");
}

TEST_F(Worker, ConditionalRequestsAndRanges)
{
    const std::string first = http_get(port, "/start.html");
    const std::string etag = header_of(first, "ETag");
    const std::string modified = header_of(first, "Last-Modified");
    ASSERT_FALSE(etag.empty());
    ASSERT_FALSE(modified.empty());
    EXPECT_EQ(status_of(http_get(port, "/start.html", "If-None-Match: " + etag + "\r\n")), 304);
    EXPECT_EQ(status_of(http_get(port, "/start.html", "If-None-Match: \"other\"\r\n")), 200);
    EXPECT_EQ(status_of(http_get(port, "/start.html", "If-Modified-Since: " + modified + "\r\n")), 304);

    const std::string size = std::to_string(START_PAGE.size());
    const std::string part = http_get(port, "/start.html", "Range: bytes=0-5\r\n");
    EXPECT_EQ(status_of(part), 206);
    EXPECT_EQ(header_of(part, "Content-Range"), "bytes 0-5/" + size);
    EXPECT_EQ(body_of(part), START_PAGE.substr(0, 6));

    const std::string tail = http_get(port, "/big.bin", "Range: bytes=-100000\r\n");
    EXPECT_EQ(status_of(tail), 206);
    EXPECT_TRUE(body_of(tail) == big_content().substr(100000));

    const std::string beyond = http_get(port, "/start.html", "Range: bytes=" + size + "-\r\n");
    EXPECT_EQ(status_of(beyond), 416);
    EXPECT_EQ(header_of(beyond, "Content-Range"), "bytes */" + size);
}

// Text goes gzip-compressed to clients that take it, and only to them; everything else about
// the reply stays true of what was sent.
TEST_F(Worker, CompressesTextForClientsThatTakeGzip)
{
    const std::string gzipped = http_get(port, "/app.js", "Accept-Encoding: gzip, deflate\r\n");
    EXPECT_EQ(header_of(gzipped, "Content-Encoding"), "gzip");
    EXPECT_EQ(header_of(gzipped, "Vary"), "Accept-Encoding");
    EXPECT_EQ(header_of(gzipped, "Content-Length"), std::to_string(body_of(gzipped).size()));
    EXPECT_LT(body_of(gzipped).size(), script().size() / 3);
    EXPECT_TRUE(gunzip(body_of(gzipped)) == script());

    for (const char *asks : {"", "Accept-Encoding: gzip;q=0, deflate\r\n", "Accept-Encoding: identity\r\n"}) {
        const std::string plain = http_get(port, "/app.js", asks);
        EXPECT_EQ(header_of(plain, "Content-Encoding"), "") << asks;
        EXPECT_EQ(header_of(plain, "Vary"), "Accept-Encoding") << asks;
        EXPECT_TRUE(body_of(plain) == script()) << asks;
        // A strong ETag names one body only.
        EXPECT_NE(header_of(plain, "ETag"), header_of(gzipped, "ETag"));
    }

    const std::string etag = header_of(gzipped, "ETag");
    const std::string again = http_get(port, "/app.js", "Accept-Encoding: gzip\r\nIf-None-Match: " + etag + "\r\n");
    EXPECT_EQ(status_of(again), 304);
    EXPECT_EQ(header_of(again, "ETag"), etag);

    const std::string head = http_exchange(port, "HEAD /app.js HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept-Encoding: gzip\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(header_of(head, "Content-Length"), header_of(gzipped, "Content-Length"));
    EXPECT_EQ(header_of(head, "ETag"), etag);
    EXPECT_EQ(body_of(head), "");

    const std::string part = http_get(port, "/app.js", "Accept-Encoding: gzip\r\nRange: bytes=100-199\r\n");
    EXPECT_EQ(status_of(part), 206);
    EXPECT_EQ(header_of(part, "Content-Encoding"), "");
    EXPECT_EQ(body_of(part), script().substr(100, 100));

    const std::string picture = http_get(port, "/pic.png", "Accept-Encoding: gzip\r\n");
    EXPECT_EQ(header_of(picture, "Content-Encoding"), "");
    EXPECT_EQ(header_of(picture, "Vary"), "");
    EXPECT_EQ(body_of(picture).size(), 5000u);

    const std::string listing = http_get(port, "/names/", "Accept-Encoding: gzip\r\n");
    EXPECT_EQ(status_of(listing), 200);
    EXPECT_EQ(header_of(listing, "Vary"), "Accept-Encoding");
    if (header_of(listing, "Content-Encoding") == "gzip")
        EXPECT_NE(gunzip(body_of(listing)).find("alpha.txt"), std::string::npos);
}

struct escape_case {
    const char *target;
    int status;
    const char *headers = "Host: 127.0.0.1\r\n";
};

void PrintTo(const escape_case &c, std::ostream *os)
{
    *os << c.target;
}

class WorkerEscape : public Worker, public ::testing::WithParamInterface<escape_case> {};

TEST_P(WorkerEscape, NeverReachesOutsideTheFolder)
{
    const std::string reply = http_exchange(
        port, std::string("GET ") + GetParam().target + " HTTP/1.1\r\n" + GetParam().headers + "Connection: close\r\n\r\n");
    EXPECT_EQ(status_of(reply), GetParam().status) << reply;
    EXPECT_EQ(reply.find("TOPSECRET"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Attempts, WorkerEscape, ::testing::Values(
    escape_case{"/../outside/secret.txt", 404},
    escape_case{"/%2e%2e/outside/secret.txt", 404},
    escape_case{"/%2E%2E%2Foutside%2Fsecret.txt", 404},
    escape_case{"/sub/..%2f..%2foutside/secret.txt", 404},
    escape_case{"/sub/..\\..\\outside\\secret.txt", 404},
    escape_case{"/out/secret.txt", 404},
    escape_case{"/secret_link.txt", 404},
    escape_case{"//tmp/../etc/passwd", 404},
    escape_case{"/start.html%00.txt", 400},
    escape_case{"/bad%zz", 400},
    escape_case{"/bad%2", 400},
    escape_case{"http://x/../outside/secret.txt", 404},
    // The HTTP rules: absolute form served, exactly one Host field for HTTP/1.1.
    escape_case{"http://127.0.0.1/start.html", 200},
    escape_case{"/start.html", 400, ""},
    escape_case{"/start.html", 400, "Host: 127.0.0.1\r\nHost: y\r\n"}),
    [](const auto &info) { return "case" + std::to_string(info.index); });

TEST_F(Worker, IdleConnectionsDoNotDelayOthers)
{
    std::vector<int> idle;
    for (int i = 0; i < 50; ++i) {
        const int fd = connect_to(port);
        ASSERT_GE(fd, 0);
        idle.push_back(fd);
    }
    const auto started = std::chrono::steady_clock::now();
    const std::string reply = http_get(port, "/start.html");
    const auto took = std::chrono::steady_clock::now() - started;
    for (int fd : idle)
        ::close(fd);
    EXPECT_EQ(status_of(reply), 200);
    EXPECT_LT(took, std::chrono::seconds(1));
}

TEST_F(Worker, AClientThatHangsUpMidFileLeavesTheWorkerServing)
{
    for (int i = 0; i < 3; ++i) {
        const int fd = connect_to(port);
        ASSERT_GE(fd, 0);
        const std::string request = "GET /huge.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        char some[512];
        ::recv(fd, some, sizeof some, 0);
        linger abort_now{1, 0}; // a reset, as a browser that navigates away mid-download
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort_now, sizeof abort_now);
        ::close(fd);
    }
    EXPECT_EQ(status_of(http_get(port, "/start.html")), 200);
}

// A request that cannot be read gets the status that says why, by the parser's own error; one
// that stopped halfway gets nothing, since nobody waits for it.
TEST_F(Worker, ARequestThatCannotBeReadIsAnsweredByWhatIsWrongWithIt)
{
    struct unreadable_case {
        const char *name;
        std::string request;
        int status; // 0: no answer at all
    };
    const std::vector<unreadable_case> cases{
        {"a header line without a colon", "GET /start.html HTTP/1.1\r\nHost: 127.0.0.1\r\nNo colon here\r\n\r\n", 400},
        {"an unknown version", "GET /start.html HTTP/7.5\r\nHost: 127.0.0.1\r\n\r\n", 400},
        {"a target with a blank inside", "GET /a b HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 400},
        {"a header larger than 16 KB", "GET /start.html HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: " + std::string(20000, 'a') + "\r\n\r\n", 431},
        {"a request cut short", "GET /start.html HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Half", 0},
    };
    for (const unreadable_case &c : cases) {
        SCOPED_TRACE(c.name);
        const int fd = connect_to(port);
        ASSERT_GE(fd, 0);
        ::send(fd, c.request.data(), c.request.size(), MSG_NOSIGNAL);
        ::shutdown(fd, SHUT_WR);
        std::string reply;
        char buffer[4096];
        for (ssize_t got; (got = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
            reply.append(buffer, std::size_t(got));
        ::close(fd);
        if (c.status == 0) {
            EXPECT_EQ(reply, "");
        } else {
            EXPECT_EQ(status_of(reply), c.status) << reply;
            EXPECT_EQ(header_of(reply, "Connection"), "close");
        }
    }
    EXPECT_EQ(status_of(http_get(port, "/start.html")), 200);
}

TEST_F(Worker, LogsEachRequestInCommonLogFormat)
{
    http_get(port, "/sub/a.txt");
    wait_for_output(worker, "never", 300); // lets the log line arrive
    EXPECT_NE(worker.err.find("127.0.0.1 - - ["), std::string::npos);
    EXPECT_NE(worker.err.find("] \"GET /sub/a.txt HTTP/1.1\" 200 1\n"), std::string::npos) << worker.err;
}

// A worker that is full makes room: idle, slow and stalled clients never keep a colleague waiting.
TEST(WorkerCrowd, IdleSlowAndStalledClientsGiveWayToANormalRequest)
{
    if (worker_executable() != program_executable())
        GTEST_SKIP() << "the worker's cap comes from the descriptor limit, which Windows does not have";
    const std::string folder = make_temp_dir();
    write_file(folder + "/start.html", "hello");
    write_file(folder + "/huge.bin", "");
    fs::resize_file(folder + "/huge.bin", 64 << 20);
    const int port = free_port();
    // 96 descriptors: room for 32 connections, each with a file open beside its socket.
    child_process worker = start_child("/usr/bin/prlimit", {"--nofile=96:96", worker_executable(), std::string(SERVE_FLAG), folder, std::to_string(port)}, {}, true);
    ASSERT_TRUE(wait_for_output(worker, "prototypes directory")) << worker.err;
    send_to_child(worker, std::string(LIVE_RELOAD_ON_COMMAND) + "\n");
    ASSERT_TRUE(wait_for_output(worker, std::string(LIVE_RELOAD_ON_ANSWER))) << worker.out;

    std::vector<int> crowd;
    auto join = [&](const std::string &sends) {
        for (int i = 0; i < 40; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            const int small = 4096; // a client that reads nothing needs no large buffer
            ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(uint16_t(port));
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
            if (!sends.empty())
                ::send(fd, sends.data(), sends.size(), MSG_NOSIGNAL);
            crowd.push_back(fd);
        }
    };
    const std::pair<const char *, std::string> crowds[] = {
        {"stalled downloads", "GET /huge.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"},
        {"slow request headers", "GET /start.html HTTP/1.1\r\nHo"},
        {"idle connections", ""},
        {"pages listening for live reload", "GET /.plorin/live-reload HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"},
    };
    for (const auto &[what, sends] : crowds) {
        join(sends);
        ::usleep(200000); // the worker takes them all in
        const auto started = std::chrono::steady_clock::now();
        const std::string reply = http_get(port, "/start.html");
        const auto took = std::chrono::steady_clock::now() - started;
        EXPECT_EQ(body_of(reply), *with_additions("hello", LIVE_RELOAD_ADDITION)) << "after " << what;
        EXPECT_LT(took, std::chrono::seconds(1)) << "after " << what;
    }
    for (int fd : crowd)
        ::close(fd);
    EXPECT_EQ(worker.exit_status, -1);
    kill_child(worker);
    fs::remove_all(folder);
}

// Small files are kept for a moment; a file rewritten in place or replaced by another is served
// fresh within a second, and every reply is one whole version of it.
TEST(WorkerFileCache, AChangedOrReplacedFileIsServedFreshAndWhole)
{
    const std::string folder = make_temp_dir();
    const std::string page = folder + "/start.html";
    write_file(page, std::string(4000, 'A'));
    child_process worker;
    const int port = start_worker(worker, folder);
    ASSERT_GT(port, 0) << worker.err;
    EXPECT_EQ(body_of(http_get(port, "/start.html")), std::string(4000, 'A'));
    EXPECT_EQ(body_of(http_get(port, "/start.html")), std::string(4000, 'A')); // kept by now

    // Served until `expected` comes back (bounded); false when it did not within two seconds, or a
    // reply was anything but one whole version.
    auto comes_back = [&](const std::string &expected, const std::string &before) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (std::chrono::steady_clock::now() < deadline) {
            const std::string reply = http_get(port, "/start.html");
            const std::string body = body_of(reply);
            if (body == expected)
                return header_of(reply, "Content-Length") == std::to_string(expected.size());
            if (body != before)
                return false;
            ::usleep(50000);
        }
        return false;
    };
    write_file(page, std::string(4000, 'B')); // in place, the same size, within the same second
    EXPECT_TRUE(comes_back(std::string(4000, 'B'), std::string(4000, 'A')));
    write_file(folder + "/next.html", std::string(5000, 'C'));
    fs::rename(folder + "/next.html", page); // an export that replaces its files
    EXPECT_TRUE(comes_back(std::string(5000, 'C'), std::string(4000, 'B')));
    kill_child(worker);
    fs::remove_all(folder);
}

// A re-exported script is compressed afresh: never the old version's compressed body.
// The body of a chunked reply; "broken chunks" when its framing is wrong or unfinished.
std::string dechunk(const std::string &body)
{
    std::string out;
    std::size_t at = 0;
    for (;;) {
        const std::size_t line_end = body.find("\r\n", at);
        if (line_end == std::string::npos)
            return "broken chunks";
        const std::size_t size = std::stoul(body.substr(at, line_end - at), nullptr, 16);
        at = line_end + 2;
        if (size == 0)
            return body.compare(at, std::string::npos, "\r\n") == 0 ? out : "broken chunks";
        if (body.size() < at + size + 2 || body.compare(at + size, 2, "\r\n") != 0)
            return "broken chunks";
        out.append(body, at, size);
        at += size + 2;
    }
}

TEST(WorkerGzip, AFileBeyondWhatIsKeptIsCompressedAsItIsSent)
{
    const std::string folder = make_temp_dir();
    std::string data = "[";
    for (int i = 0; data.size() < 33 * 1024 * 1024; ++i)
        data += "{\"id\": " + std::to_string(i) + ", \"name\": \"组件 " + std::to_string(i % 977) + "\", \"visible\": true},\n";
    data += "{}]\n";
    write_file(folder + "/data.json", data);
    write_file(folder + "/start.html", "hello");
    child_process worker;
    const int port = start_worker(worker, folder);
    ASSERT_GT(port, 0) << worker.err;

    // A colleague asks for a small page while the large one is being compressed for another.
    const int large = connect_to(port);
    const std::string request = "GET /data.json HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept-Encoding: gzip\r\nConnection: close\r\n\r\n";
    ASSERT_EQ(::send(large, request.data(), request.size(), MSG_NOSIGNAL), ssize_t(request.size()));
    ::usleep(50000);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(body_of(http_get(port, "/start.html")), "hello");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
    std::string reply;
    char buffer[65536];
    for (ssize_t got; (got = ::recv(large, buffer, sizeof buffer, 0)) > 0;)
        reply.append(buffer, std::size_t(got));
    ::close(large);
    EXPECT_EQ(header_of(reply, "Content-Encoding"), "gzip");
    EXPECT_EQ(header_of(reply, "Transfer-Encoding"), "chunked");
    EXPECT_EQ(header_of(reply, "Content-Length"), "");
    EXPECT_TRUE(header_of(reply, "ETag").ends_with("-gzip\"")) << header_of(reply, "ETag");
    const std::string body = body_of(reply);
    EXPECT_LT(body.size(), data.size() / 4);
    EXPECT_TRUE(gunzip(dechunk(body)) == data);

    // HEAD says the same; HTTP/1.0 cannot take chunks and gets the file as it is.
    const std::string head = http_exchange(port, "HEAD /data.json HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept-Encoding: gzip\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(header_of(head, "Transfer-Encoding"), "chunked");
    EXPECT_EQ(header_of(head, "ETag"), header_of(reply, "ETag"));
    EXPECT_EQ(body_of(head), "");
    const std::string old_client = http_exchange(port, "GET /data.json HTTP/1.0\r\nAccept-Encoding: gzip\r\n\r\n");
    EXPECT_EQ(header_of(old_client, "Content-Encoding"), "");
    EXPECT_EQ(header_of(old_client, "Content-Length"), std::to_string(data.size()));
    EXPECT_TRUE(body_of(old_client) == data);
    kill_child(worker);
    fs::remove_all(folder);
}

// An export that writes a file twice within one second, at the same size: the browser's copy of
// the first version must not pass for the second.
TEST(WorkerFileCache, AFileRewrittenWithinOneSecondAtTheSameSizeGetsANewValidator)
{
    const std::string folder = make_temp_dir();
    const std::string file = folder + "/start.html";
    const time_t second = time(nullptr) - 60;
    auto write_at = [&](const std::string &content, long nanoseconds) {
        write_file(file, content);
        const timespec times[2] = {{second, nanoseconds}, {second, nanoseconds}};
        ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    };
    write_at("<p>first version</p>", 100000000);
    child_process worker;
    const int port = start_worker(worker, folder);
    ASSERT_GT(port, 0) << worker.err;
    const std::string first = http_get(port, "/start.html");
    write_at("<p>other version</p>", 600000000);
    ::usleep(1100000); // past the moment for which the worker keeps a small file
    const std::string second_reply = http_get(port, "/start.html", "If-None-Match: " + header_of(first, "ETag") + "\r\n");
    EXPECT_EQ(status_of(second_reply), 200);
    EXPECT_EQ(body_of(second_reply), "<p>other version</p>");
    EXPECT_NE(header_of(second_reply, "ETag"), header_of(first, "ETag"));
    kill_child(worker);
    fs::remove_all(folder);
}

// An exporter that deletes its output folder and writes it anew: the new folder is served.
TEST(WorkerRoot, AFolderDeletedAndMadeAgainIsServed)
{
    const std::string folder = make_temp_dir();
    write_file(folder + "/start.html", "first export");
    child_process worker;
    const int port = start_worker(worker, folder);
    ASSERT_GT(port, 0) << worker.err;
    EXPECT_EQ(body_of(http_get(port, "/start.html")), "first export");
    fs::remove_all(folder);
    fs::create_directories(folder);
    write_file(folder + "/start.html", "second export");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    std::string now;
    while (now != "second export" && std::chrono::steady_clock::now() < deadline) {
        ::usleep(100000);
        now = body_of(http_get(port, "/start.html"));
    }
    EXPECT_EQ(now, "second export");
    kill_child(worker);
    fs::remove_all(folder);
}

TEST(WorkerGzip, AChangedFileIsCompressedAfresh)
{
    const std::string folder = make_temp_dir();
    write_file(folder + "/app.js", script());
    child_process worker;
    const int port = start_worker(worker, folder);
    ASSERT_GT(port, 0) << worker.err;
    const std::string first = http_get(port, "/app.js", "Accept-Encoding: gzip\r\n");
    EXPECT_TRUE(gunzip(body_of(first)) == script());
    const std::string changed = script() + "// exported again\n";
    write_file(folder + "/app.js", changed);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    std::string now;
    do {
        ::usleep(100000);
        now = gunzip(body_of(http_get(port, "/app.js", "Accept-Encoding: gzip\r\n")));
    } while (now != changed && now == script() && std::chrono::steady_clock::now() < deadline);
    EXPECT_TRUE(now == changed);
    kill_child(worker);
    fs::remove_all(folder);
}

// Quitting and starting again on the same port (a restore after a restart, a stop and a start on
// 8080) works at once, although the first worker's closed connections linger in TIME_WAIT.
TEST(WorkerRestart, BindsTheSamePortAtOnceAfterServingVisitors)
{
    const std::string folder = make_temp_dir();
    write_file(folder + "/start.html", "hello");
    const int port = free_port();
    const std::vector<std::string> args{std::string(SERVE_FLAG), folder, std::to_string(port)};
    child_process first = start_child(worker_executable(), args);
    ASSERT_TRUE(wait_for_output(first, "prototypes directory")) << first.err;
    for (int i = 0; i < 5; ++i)
        ASSERT_EQ(status_of(http_get(port, "/start.html")), 200); // the worker closes first
    // A kept-alive connection that the worker closes once it has been idle too long.
    const std::string kept = http_exchange(port, "GET /start.html HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 8000);
    ASSERT_EQ(status_of(kept), 200);
    kill_child(first);

    child_process second = start_child(worker_executable(), args);
    EXPECT_TRUE(wait_for_output(second, "prototypes directory")) << second.err;
    EXPECT_EQ(status_of(http_get(port, "/start.html")), 200);
    kill_child(second);
    fs::remove_all(folder);
}

// A worker that cannot start ends with its reason on standard error and never claims to serve.
struct failure_case {
    const char *name;
    std::function<std::vector<std::string>(int held_port, const std::string &folder)> args;
    int exit_code; // the cause, for the window to name in its own words
};

void PrintTo(const failure_case &c, std::ostream *os)
{
    *os << c.name;
}

class WorkerFailure : public ::testing::TestWithParam<failure_case> {};

TEST_P(WorkerFailure, EndsWithTheReasonAndNoAddress)
{
    const std::string folder = make_temp_dir();
    // A port held by "another program": bound and listening, without any reuse option.
    int holder = -1;
    const int held_port = hold_a_port(holder);
    child_process child = start_child(worker_executable(), GetParam().args(held_port, folder));
    ASSERT_TRUE(wait_for_exit(child));
    ::close(holder);
    fs::remove_all(folder);
    EXPECT_TRUE(WIFEXITED(child.exit_status));
    EXPECT_EQ(WEXITSTATUS(child.exit_status), GetParam().exit_code);
    EXPECT_EQ(child.out.find(SERVING_MARK), std::string::npos);
    EXPECT_FALSE(child.err.empty());
}

INSTANTIATE_TEST_SUITE_P(Causes, WorkerFailure, ::testing::Values(
    failure_case{"PortInUse", [](int held, const std::string &f) {
        return std::vector<std::string>{std::string(SERVE_FLAG), f, std::to_string(held)}; }, PORT_TAKEN},
    failure_case{"MissingFolder", [](int, const std::string &f) {
        return std::vector<std::string>{std::string(SERVE_FLAG), f + "/missing", "0"}; }, FOLDER_UNUSABLE},
    failure_case{"PortOutOfRange", [](int, const std::string &f) {
        return std::vector<std::string>{std::string(SERVE_FLAG), f, "70000"}; }, PORT_OUT_OF_RANGE},
    failure_case{"NegativePort", [](int, const std::string &f) {
        return std::vector<std::string>{std::string(SERVE_FLAG), f, "-1"}; }, PORT_OUT_OF_RANGE}),
    [](const auto &info) { return std::string(info.param.name); });

// A path with a slash after a file's name asks for a folder that is not there.
TEST_F(Worker, AFileIsNoFolder)
{
    for (const char *target : {"/start.html/", "/sub/a.txt/", "/idx/index.html/", "/big.bin/"})
        EXPECT_EQ(status_of(http_get(port, target)), 404) << target;
    EXPECT_EQ(status_of(http_get(port, "/sub/a.txt")), 200);
}

// An export rewrites files while colleagues load them: every body that arrives whole is one
// version of its file, and once the file is quiet every reply is its current bytes.
TEST(WorkerVersions, AFileRewrittenWhileItIsReadIsServedAsOneVersionOnly)
{
    const std::string folder = make_temp_dir();
    struct rewritten {
        std::string name;
        std::size_t size;
        const char *asks;
    };
    // Kept in memory; compressed from memory; sent from disk; compressed from disk.
    const std::vector<rewritten> files{{"small.txt", 40000, ""},
                                       {"page.js", 40000, "Accept-Encoding: gzip\r\n"},
                                       {"large.bin", 3000000, ""},
                                       {"large.js", 3000000, "Accept-Encoding: gzip\r\n"}};
    const auto version = [](std::size_t size, char letter) {
        std::string text;
        for (std::size_t i = 0; text.size() < size; ++i)
            text += std::string(1, letter) + std::to_string(i % 1000) + ";\n";
        text.resize(size);
        return text;
    };
    for (const auto &file : files)
        write_file(folder + "/" + file.name, version(file.size, 'a'));
    child_process worker;
    const int port = start_worker(worker, folder);
    ASSERT_GT(port, 0) << worker.err;

    for (const auto &file : files) {
        const std::string a = version(file.size, 'a'), b = version(file.size, 'b');
        std::atomic<bool> stop{false};
        // One write of the whole file each time, in place, as an exporter that overwrites does.
        std::thread writer([&] {
            const int fd = ::open((folder + "/" + file.name).c_str(), O_WRONLY);
            for (int i = 0; !stop && i < 100000; ++i) {
                const std::string &text = i % 2 ? a : b;
                ASSERT_EQ(::pwrite(fd, text.data(), text.size(), 0), ssize_t(text.size()));
                // Bursts of writes, and pauses long enough for the file to be served between them.
                if (i % 50 == 49)
                    std::this_thread::sleep_for(std::chrono::milliseconds(600));
            }
            ::close(fd);
        });
        int whole = 0, mixed = 0, unavailable = 0;
        const auto started = std::chrono::steady_clock::now();
        for (int i = 0; i < 200 && std::chrono::steady_clock::now() - started < std::chrono::seconds(4); ++i) {
            // Compressing a large file at the strongest level takes a while.
            const std::string reply = http_exchange(port, "GET /" + file.name + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                                                        + file.asks + "\r\n", 10000);
            const int status = status_of(reply);
            EXPECT_TRUE(status == 200 || status == 503) << file.name << ": " << status;
            if (status != 200) {
                ++unavailable;
                continue;
            }
            std::string body = body_of(reply);
            if (header_of(reply, "Transfer-Encoding") == "chunked") {
                if (!body.ends_with("0\r\n\r\n"))
                    continue; // cut short: the client keeps nothing of it
                body = dechunk(body);
            } else if (std::to_string(body.size()) != header_of(reply, "Content-Length")) {
                continue; // cut short
            }
            if (header_of(reply, "Content-Encoding") == "gzip")
                body = gunzip(body);
            if (body == a || body == b)
                ++whole;
            else
                ++mixed;
        }
        stop = true;
        writer.join();
        EXPECT_EQ(mixed, 0) << file.name << ": " << whole << " whole, " << unavailable << " asked to retry";
        EXPECT_GT(whole, 0) << file.name << ": " << unavailable << " asked to retry";

        // Quiet now, and past the second in which kept copies are trusted: every reply, plain and
        // compressed, is the file as it is.
        const std::string now = read_file(folder + "/" + file.name);
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));
        for (const char *asks : {"", "Accept-Encoding: gzip\r\n"}) {
            const std::string reply = http_exchange(port, "GET /" + file.name + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                                                        + asks + "\r\n", 10000);
            std::string body = body_of(reply);
            if (header_of(reply, "Transfer-Encoding") == "chunked")
                body = dechunk(body);
            if (header_of(reply, "Content-Encoding") == "gzip")
                body = gunzip(body);
            EXPECT_TRUE(body == now) << file.name << " " << asks << " status " << status_of(reply);
            EXPECT_FALSE(header_of(reply, "ETag").empty()) << file.name << " " << asks;
        }
    }
    kill_child(worker);
    fs::remove_all(folder);
}

#ifdef __linux__
// The descriptors the process holds open.
std::size_t open_descriptors(pid_t pid)
{
    std::error_code ec;
    std::size_t count = 0;
    for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end; it.increment(ec))
        ++count;
    return count;
}

// A connection whose receiving side holds little, so that a reply stays under way while the test
// reads it slowly.
int narrow_connection(int port, const std::string &request)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const int small = 32 * 1024;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(std::uint16_t(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) {
        ::close(fd);
        return -1;
    }
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    return fd;
}

// Reads until `total` bytes have come or the server closes or falls silent; what came.
std::string read_up_to(int fd, std::size_t total, int quiet_ms = 3000)
{
    std::string got;
    char buffer[16384];
    timeval quiet{quiet_ms / 1000, (quiet_ms % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &quiet, sizeof quiet);
    while (got.size() < total) {
        const ssize_t n = ::recv(fd, buffer, std::min(sizeof buffer, total - got.size()), 0);
        if (n <= 0)
            break;
        got.append(buffer, std::size_t(n));
    }
    return got;
}

void reset(int fd)
{
    linger abort_now{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort_now, sizeof abort_now);
    ::close(fd);
}

// Clients that reset their connection partway through a download, whether the file goes as
// copies or lent to the kernel: each session ends at once, with its socket and its file, rather
// than waiting out the write timeout for a client that will never read again.
TEST(WorkerDownloads, AClientThatResetsMidDownloadFreesItsSocketAndFileAtOnce)
{
    if (worker_executable() != program_executable())
        GTEST_SKIP() << "counts the worker's descriptors in /proc";
    const std::string folder = make_temp_dir();
    write_file(folder + "/copied.bin", std::string(1 << 20, 'c'));
    write_file(folder + "/lent.bin", std::string(12 << 20, 'l'));
    child_process worker;
    const int port = start_worker(worker, folder);
    ASSERT_GT(port, 0) << worker.err;
    std::this_thread::sleep_for(std::chrono::milliseconds(400)); // both files settled
    ASSERT_EQ(status_of(http_get(port, "/copied.bin")), 200);
    std::this_thread::sleep_for(std::chrono::milliseconds(1200)); // nothing kept, the worker idle
    const std::size_t idle = open_descriptors(worker.pid);

    struct reset_case {
        const char *file;
        std::size_t read_before; // bytes the client takes before it resets
    };
    for (const reset_case &c : {reset_case{"/copied.bin", 100000}, reset_case{"/lent.bin", 100000},
                                reset_case{"/lent.bin", (12u << 20) - (1u << 20)}, reset_case{"/lent.bin", (12u << 20) - 2}}) {
        SCOPED_TRACE(std::string(c.file) + " after " + std::to_string(c.read_before));
        std::vector<int> clients;
        for (int i = 0; i < 20; ++i) {
            const int fd = narrow_connection(port, "GET " + std::string(c.file) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
            ASSERT_GE(fd, 0);
            clients.push_back(fd);
        }
        for (int fd : clients) {
            read_up_to(fd, c.read_before);
            reset(fd);
        }
        EXPECT_TRUE(wait_until([&] { return open_descriptors(worker.pid) <= idle; }, 3000))
            << open_descriptors(worker.pid) << " descriptors open, " << idle << " when idle";
    }
    EXPECT_EQ(status_of(http_get(port, "/copied.bin")), 200);
    kill_child(worker);
    fs::remove_all(folder);
}

// An export that writes a new file and renames it over the old one leaves the old file's bytes as
// they were in the open handle: a download under way finishes from it, whole and of one version,
// whether it goes as copies or lent. A file written in place is still cut short.
TEST(WorkerDownloads, AFileRenamedOverADownloadFinishesFromTheOldOne)
{
    const std::string folder = make_temp_dir();
    child_process worker;
    const int port = start_worker(worker, folder);
    ASSERT_GT(port, 0) << worker.err;
    struct rename_case {
        const char *name;
        std::size_t size;
    };
    for (const rename_case &c : {rename_case{"copied.bin", 3u << 20}, rename_case{"lent.bin", 20u << 20}}) {
        SCOPED_TRACE(c.name);
        const std::string path = folder + "/" + c.name;
        const std::string old_version(c.size, 'o'), new_version(c.size, 'n');
        write_file(path, old_version);
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        const int fd = narrow_connection(port, "GET /" + std::string(c.name) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
        ASSERT_GE(fd, 0);
        std::string reply = read_up_to(fd, 200000);
        write_file(path + ".tmp", new_version);
        fs::rename(path + ".tmp", path);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        reply += read_up_to(fd, c.size + 1000 - reply.size());
        ::close(fd);
        EXPECT_EQ(header_of(reply, "Content-Length"), std::to_string(c.size));
        EXPECT_TRUE(body_of(reply) == old_version) << body_of(reply).size() << " bytes of " << c.size;
        EXPECT_TRUE(body_of(http_get(port, "/" + std::string(c.name))) == new_version) << "the next request gets the new one";

        // Written in place meanwhile: the bytes it is sending may have changed, so unless every
        // byte had gone before, it is cut short; it never arrives whole as a mix.
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        const int in_place = narrow_connection(port, "GET /" + std::string(c.name) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
        std::string cut = read_up_to(in_place, 200000);
        const std::string written(c.size, 'w');
        const int file = ::open(path.c_str(), O_WRONLY);
        ASSERT_EQ(::pwrite(file, written.data(), written.size(), 0), ssize_t(written.size()));
        ::close(file);
        cut += read_up_to(in_place, c.size + 1000 - cut.size());
        ::close(in_place);
        EXPECT_TRUE(body_of(cut).size() < c.size || body_of(cut) == new_version) << body_of(cut).size() << " bytes";
    }
    kill_child(worker);
    fs::remove_all(folder);
}
#endif

// A window that never reads the worker's answers must not stop the serving.
TEST(WorkerAnswers, AWindowThatDoesNotReadThemHoldsUpNoRequest)
{
    if (worker_executable() != program_executable())
        GTEST_SKIP() << "Wine hands the Windows worker a Unix pipe as standard input, which it cannot poll: the commands would never be read";
    const std::string folder = make_temp_dir();
    write_file(folder + "/note.txt", "hello");
    child_process worker;
    const int port = start_worker(worker, folder);
    ASSERT_GT(port, 0) << worker.err;
    // Far more answers than a pipe holds, and nobody reads them.
    std::string toggles;
    for (int i = 0; i < 10000; ++i)
        toggles += std::string(i % 2 ? LIVE_RELOAD_OFF_COMMAND : LIVE_RELOAD_ON_COMMAND) + "\n";
    send_to_child(worker, toggles);
    EXPECT_EQ(body_of(http_exchange(port, "GET /note.txt HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", 5000)), "hello");
    kill_child(worker);
    fs::remove_all(folder);
}

} // namespace
