// Live reload against the real worker on loopback: the script in pages, the event stream, and the
// folder's changes.
#include "common/program_folder.h"
#include "worker/event_stream.h"
#include "worker/page_additions.h"
#include "support.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

using clock_type = std::chrono::steady_clock;

std::string with_additions_of(const std::string &page)
{
    return *with_additions(page, LIVE_RELOAD_ADDITION);
}

// A page of an export: long enough to be compressed, with its body end.
std::string page(const std::string &title)
{
    std::string text = "<!DOCTYPE html>\n<html><head><title>" + title + "</title></head><body>\n";
    for (int i = 0; i < 40; ++i)
        text += "<div class=\"frame\" id=\"frame-" + std::to_string(i) + "\">原型 " + title + "</div>\n";
    return text + "</body>\n</html>\n";
}

// A page's event stream, read as the browser reads it.
struct event_stream {
    int fd = -1;
    std::string received;
    bool closed = false;

    explicit event_stream(int port)
    {
        fd = connect_to(port);
        const std::string request = "GET /.plorin/events HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n\r\n";
        if (fd < 0 || ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size()))
            closed = true;
    }
    ~event_stream()
    {
        if (fd >= 0)
            ::close(fd);
    }
    event_stream(const event_stream &) = delete;
    event_stream &operator=(const event_stream &) = delete;

    std::size_t count(const std::string &text) const
    {
        std::size_t found = 0;
        for (std::size_t at = received.find(text); at != std::string::npos; at = received.find(text, at + 1))
            ++found;
        return found;
    }

    // Reads until `text` has come `times` times, the stream closes, or the time is up.
    bool wait_for(const std::string &text, int timeout_ms, std::size_t times = 1)
    {
        const auto deadline = clock_type::now() + std::chrono::milliseconds(timeout_ms);
        while (count(text) < times && !closed && clock_type::now() < deadline) {
            pollfd ready{fd, POLLIN, 0};
            if (::poll(&ready, 1, 50) <= 0)
                continue;
            char buffer[4096];
            const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
            if (got <= 0)
                closed = true;
            else
                received.append(buffer, std::size_t(got));
        }
        return count(text) >= times;
    }

    // Reads whatever comes for `ms`.
    void listen_for(int ms) { wait_for("\x01never\x01", ms); }
};

class LiveReload : public ::testing::Test {
protected:
    std::string site;
    child_process worker;
    int port = 0;

    void SetUp() override
    {
        site = make_temp_dir();
        fs::create_directories(site + "/pages");
        write_file(site + "/start.html", page("start"));
        write_file(site + "/app.js", "function go() { return '</body>'; }\n");
        port = start_worker(worker, site);
        ASSERT_GT(port, 0) << worker.err;
    }

    void TearDown() override
    {
        kill_child(worker);
        fs::remove_all(site);
        fs::remove(site + ".model.json");
    }

    void turn(bool on)
    {
        const std::string said(on ? LIVE_RELOAD_ON_ANSWER : LIVE_RELOAD_OFF_ANSWER);
        const std::size_t before = worker.out.size();
        send_to_child(worker, std::string(on ? LIVE_RELOAD_ON_COMMAND : LIVE_RELOAD_OFF_COMMAND) + "\n");
        ASSERT_TRUE(wait_for_output(worker, said, 5000)) << worker.out;
        ASSERT_NE(worker.out.find(said, before), std::string::npos);
    }
};

// A line longer than any command is dropped whole: its tail is no command of its own.
TEST_F(LiveReload, AnOverLongLineIsNoCommand)
{
    send_to_child(worker, std::string(5000, 'X'));
    send_to_child(worker, std::string(LIVE_RELOAD_ON_COMMAND) + "\n");
    turn(false);
    EXPECT_EQ(worker.out.find(LIVE_RELOAD_ON_ANSWER), std::string::npos) << worker.out;
    turn(true);
}

TEST_F(LiveReload, PagesCarryTheScriptOnlyWhileItIsOn)
{
    const std::string file = page("start");
    const std::string off_reply = http_get(port, "/start.html");
    ASSERT_EQ(body_of(off_reply), file);
    const std::string plain_etag = header_of(off_reply, "ETag");

    turn(true);
    const std::string with_script = with_additions_of(file);
    const std::string reply = http_get(port, "/start.html");
    EXPECT_EQ(status_of(reply), 200);
    EXPECT_EQ(body_of(reply), with_script);
    EXPECT_EQ(header_of(reply, "Content-Length"), std::to_string(with_script.size()));
    const std::string live_etag = header_of(reply, "ETag");
    EXPECT_NE(live_etag, plain_etag);
    EXPECT_EQ(header_of(reply, "Accept-Ranges"), "") << "a range would mix two bodies";
    // A script is served as it is, even when it holds the text of a body end.
    EXPECT_EQ(body_of(http_get(port, "/app.js")), "function go() { return '</body>'; }\n");
    // The page in the browser's cache is taken only when it is this one, with the script.
    EXPECT_EQ(status_of(http_get(port, "/start.html", "If-None-Match: " + live_etag + "\r\n")), 304);
    EXPECT_EQ(status_of(http_get(port, "/start.html", "If-None-Match: " + plain_etag + "\r\n")), 200);
    // Compressed, it is the same page with a validator of its own; a range gets it whole.
    const std::string gzipped = http_get(port, "/start.html", "Accept-Encoding: gzip\r\n");
    EXPECT_EQ(header_of(gzipped, "Content-Encoding"), "gzip");
    EXPECT_EQ(gunzip(body_of(gzipped)), with_script);
    EXPECT_NE(header_of(gzipped, "ETag"), live_etag);
    EXPECT_EQ(status_of(http_get(port, "/start.html", "If-None-Match: " + header_of(gzipped, "ETag") + "\r\nAccept-Encoding: gzip\r\n")), 304);
    const std::string ranged = http_get(port, "/start.html", "Range: bytes=0-9\r\n");
    EXPECT_EQ(status_of(ranged), 200);
    EXPECT_EQ(body_of(ranged), with_script);
    // HEAD says what GET would send.
    const std::string head = http_exchange(port, "HEAD /start.html HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(header_of(head, "Content-Length"), std::to_string(with_script.size()));
    EXPECT_EQ(body_of(head), "");
    // Listings and pages not there yet reload too; the shared worker's script is served.
    EXPECT_NE(body_of(http_get(port, "/pages/")).find(std::string(additions_snippet(LIVE_RELOAD_ADDITION))), std::string::npos);
    EXPECT_NE(body_of(http_get(port, "/later.html")).find(std::string(additions_snippet(LIVE_RELOAD_ADDITION))), std::string::npos);
    const std::string shared = http_get(port, std::string(EVENTS_WORKER_PATH));
    EXPECT_EQ(body_of(shared), script_at(EVENTS_WORKER_PATH, LIVE_RELOAD_ADDITION)->text);
    EXPECT_EQ(header_of(shared, "Content-Type"), "text/javascript; charset=utf-8");
    // The page's part as a script of its own, for pages that forbid inline scripts.
    const std::string page_part = http_get(port, std::string(LIVE_RELOAD_SCRIPT_PATH));
    EXPECT_EQ(body_of(page_part), script_at(LIVE_RELOAD_SCRIPT_PATH, LIVE_RELOAD_ADDITION)->text);
    EXPECT_EQ(header_of(page_part, "Content-Type"), "text/javascript; charset=utf-8");
    EXPECT_NE(with_script.find("<script src=\"" + std::string(LIVE_RELOAD_SCRIPT_PATH) + "\"></script>"), std::string::npos);

    turn(false);
    const std::string again = http_get(port, "/start.html");
    EXPECT_EQ(body_of(again), file);
    EXPECT_EQ(header_of(again, "ETag"), plain_etag);
    EXPECT_EQ(status_of(http_get(port, std::string(EVENTS_PATH))), 404);
    EXPECT_EQ(status_of(http_get(port, std::string(EVENTS_WORKER_PATH))), 404);
    EXPECT_EQ(status_of(http_get(port, std::string(LIVE_RELOAD_SCRIPT_PATH))), 404);
}

TEST_F(LiveReload, ABurstOfChangesGivesOneReloadOnceTheFolderIsQuiet)
{
    turn(true);
    event_stream stream(port);
    ASSERT_TRUE(stream.wait_for("retry: ", 5000)) << stream.received;
    EXPECT_NE(stream.received.find("Content-Type: text/event-stream\r\n"), std::string::npos) << stream.received;
    stream.listen_for(300);
    EXPECT_EQ(stream.count("event: reload"), 0u) << "nothing changed yet";

    // An export: a folder made in the middle of it, and 200 files written.
    for (int i = 0; i < 200; ++i) {
        if (i == 100)
            fs::create_directories(site + "/pages/new/deeper");
        write_file(site + (i < 100 ? "/pages/p" : "/pages/new/deeper/p") + std::to_string(i) + ".html", page(std::to_string(i)));
    }
    ASSERT_TRUE(stream.wait_for("event: reload\ndata: {", 5000)) << stream.received;
    stream.listen_for(1500);
    EXPECT_EQ(stream.count("event: reload"), 1u) << stream.received;
    // It names what changed, so that a page reloads only for what it loaded: the files of a folder
    // that came with the export too.
    const auto told = [&](std::size_t nth) {
        std::size_t at = 0;
        for (std::size_t i = 0; i <= nth; ++i)
            at = stream.received.find("event: reload\ndata: ", at) + 1;
        const std::size_t start = stream.received.find("data: ", at) + 6;
        return json::parse(stream.received.substr(start, stream.received.find('\n', start) - start), nullptr, false);
    };
    const json first = told(0);
    ASSERT_TRUE(first.is_object() && first["paths"].is_array()) << stream.received;
    const std::vector<std::string> paths = first["paths"];
    EXPECT_NE(std::find(paths.begin(), paths.end(), "/pages/p0.html"), paths.end());
    EXPECT_NE(std::find(paths.begin(), paths.end(), "/pages/p99.html"), paths.end());
    EXPECT_NE(std::find(paths.begin(), paths.end(), "/pages/new/deeper/p100.html"), paths.end());
    EXPECT_EQ(std::find(paths.begin(), paths.end(), "/start.html"), paths.end()) << "what did not change is not named";

    // The folder that came with the export is watched too.
    write_file(site + "/pages/new/deeper/p150.html", page("again"));
    ASSERT_TRUE(stream.wait_for("p150.html\"]}\n\n", 5000)) << stream.received;
    EXPECT_EQ(told(1)["paths"], json::array({"/pages/new/deeper/p150.html"})) << stream.received;
}

TEST_F(LiveReload, AReloadedPageIsTheNewOneAtOnce)
{
    turn(true);
    event_stream stream(port);
    ASSERT_TRUE(stream.wait_for("retry: ", 5000));
    // Read once, so the worker keeps the page in memory for a moment; then re-exported.
    EXPECT_EQ(body_of(http_get(port, "/start.html")), with_additions_of(page("start")));
    write_file(site + "/start.html", page("START"));
    ASSERT_TRUE(stream.wait_for("event: reload", 5000)) << stream.received;
    EXPECT_EQ(body_of(http_get(port, "/start.html")), with_additions_of(page("START")));
}

// Some exporters delete the output folder and write it anew, or swap a new one in by renaming.
// A prototyping tool re-exports by writing every file anew, over a few seconds: with the same
// bytes that is nothing at all; with one page's text changed, that page alone is named, once the
// whole export has settled. A change with the file's old time put back (an unpacked archive,
// cp -p) is a change all the same.
TEST_F(LiveReload, OnlyFilesWhoseBytesChangedAreNamedOnceTheExportHasSettled)
{
    // The served folder itself (the simulator keeps its model beside it).
    const std::string export_folder = site;
    ASSERT_TRUE(run_reexport({"make", export_folder, "--pages", "4"}));
    turn(true);
    event_stream stream(port);
    ASSERT_TRUE(stream.wait_for("retry: ", 5000)) << stream.received;

    ASSERT_TRUE(run_reexport({"again", export_folder, "--spread", "1.5"}));
    stream.listen_for(3500);
    EXPECT_EQ(stream.count("event: reload"), 0u) << "the same bytes are no change: " << stream.received;

    const auto export_started = clock_type::now();
    ASSERT_TRUE(run_reexport({"again", export_folder, "--spread", "1.5", "--text", "书架:3:改过的文字"}));
    const auto export_ended = clock_type::now();
    ASSERT_TRUE(stream.wait_for("event: reload", 5000)) << stream.received;
    EXPECT_GT(clock_type::now() - export_started, std::chrono::milliseconds(1500)) << "not in the middle of the export";
    EXPECT_LT(clock_type::now() - export_ended, std::chrono::seconds(3)) << "a finished export is told within 3 s";
    stream.listen_for(2500);
    EXPECT_EQ(stream.count("event: reload"), 1u) << stream.received;
    EXPECT_NE(stream.received.find("\"paths\":[\"/书架.html\"]"), std::string::npos) << stream.received;

    // The same size, other bytes, and the old time put back.
    const fs::path shared = path_from_utf8(export_folder + "/data/styles.css");
    const auto old_time = fs::last_write_time(shared);
    std::string text = read_file(export_folder + "/data/styles.css");
    text[text.find("edit 1")] = 'E';
    write_file(export_folder + "/data/styles.css", text);
    fs::last_write_time(shared, old_time);
    ASSERT_TRUE(stream.wait_for("event: reload", 5000, 2)) << stream.received;
    EXPECT_NE(stream.received.find("\"paths\":[\"/data/styles.css\"]"), std::string::npos) << stream.received;
}

// A file written while the server began watching was read by the first look with its new bytes:
// what it held before is not known, so writing it again reloads the pages that load it, once; a
// file from before, written again with the same bytes, does not.
TEST_F(LiveReload, AFileWrittenAsTheWatchBeganCountsAsChangedOnce)
{
    write_file(site + "/pages/before.html", page("before"));
    write_file(site + "/pages/during.html", page("during"));
    fs::last_write_time(path_from_utf8(site + "/pages/before.html"), fs::file_time_type::clock::now() - std::chrono::hours(1));
    // (Its time after the look began stands for a write the look only just caught.)
    fs::last_write_time(path_from_utf8(site + "/pages/during.html"), fs::file_time_type::clock::now() + std::chrono::hours(1));
    turn(true);
    event_stream stream(port);
    ASSERT_TRUE(stream.wait_for("retry: ", 5000)) << stream.received;

    for (int round = 0; round < 2; ++round) {
        write_file(site + "/pages/before.html", page("before"));
        write_file(site + "/pages/during.html", page("during"));
        stream.listen_for(2500);
    }
    EXPECT_EQ(stream.count("event: reload"), 1u) << stream.received;
    EXPECT_NE(stream.received.find("\"paths\":[\"/pages/during.html\"]"), std::string::npos) << stream.received;
}

TEST_F(LiveReload, AFolderMadeAnewIsServedAndWatched)
{
    turn(true);
    for (const bool by_rename : {false, true}) {
        SCOPED_TRACE(by_rename ? "swapped in by a rename" : "deleted and made again");
        event_stream stream(port);
        ASSERT_TRUE(stream.wait_for("retry: ", 5000));
        const std::string version = by_rename ? "renamed" : "remade";
        if (by_rename) {
            fs::create_directories(site + ".new");
            write_file(site + ".new/start.html", page(version));
            fs::rename(site, site + ".old");
            fs::rename(site + ".new", site);
        } else {
            fs::remove_all(site);
            fs::create_directories(site);
            write_file(site + "/start.html", page(version));
        }
        ASSERT_TRUE(stream.wait_for("event: reload", 5000)) << stream.received;
        EXPECT_EQ(body_of(http_get(port, "/start.html")), with_additions_of(page(version)));
        // The new folder is the one watched now.
        event_stream next(port);
        ASSERT_TRUE(next.wait_for("retry: ", 5000));
        next.listen_for(700); // past the quiet time of the swap itself
        const std::size_t before = next.count("event: reload");
        write_file(site + "/later.js", "// " + version);
        EXPECT_TRUE(next.wait_for("event: reload", 5000, before + 1)) << next.received;
        fs::remove_all(site + ".old");
    }
}

TEST_F(LiveReload, OpenStreamsDelayNoRequestAndEndWhenItIsTurnedOff)
{
    turn(true);
    std::vector<std::unique_ptr<event_stream>> streams;
    for (int i = 0; i < 20; ++i)
        streams.push_back(std::make_unique<event_stream>(port));
    for (auto &stream : streams)
        ASSERT_TRUE(stream->wait_for("retry: ", 5000));
    const auto started = clock_type::now();
    const std::string reply = http_get(port, "/app.js");
    EXPECT_EQ(status_of(reply), 200);
    EXPECT_LT(clock_type::now() - started, std::chrono::seconds(1));

    turn(false);
    for (auto &stream : streams) {
        EXPECT_TRUE(stream->wait_for("event: stop\ndata: 1\n\n", 5000)) << stream->received;
        stream->listen_for(3000); // until the worker closes it
        EXPECT_TRUE(stream->closed);
    }
}

} // namespace
