// Review remarks against the real worker, on loopback: what a page asks and gets, who a remark is
// from, what a colleague's browser may not do, and a database that is held or damaged. Each
// worker runs from a folder of its own, which holds its remark database.
#include "common/program_folder.h"
#include "common/remark_store.h"
#include "common/version_store.h"
#include "common/worker_protocol.h"
#include "support.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <filesystem>
#include <regex>
#include <thread>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

const std::string START_PAGE = "<!DOCTYPE html><html><body><div id=\"hero\">原型</div></body></html>\n";

bool native_worker()
{
    return worker_executable() == program_executable();
}

// A worker of its own program folder, serving a site with a start page.
class Review : public ::testing::Test {
protected:
    std::string top, app, site;
    child_process worker;
    int port = 0;

    void SetUp() override
    {
        top = make_temp_dir();
        app = top + "/程序";
        site = top + "/原型";
        fs::create_directories(app);
        fs::create_directories(site + "/sub");
        write_file(site + "/start.html", START_PAGE);
        write_file(site + "/sub/page.html", "<html><body>sub</body></html>");
        write_file(site + "/sub/style.css", "body { color: red }");
    }

    void TearDown() override
    {
        kill_child(worker);
        fs::remove_all(top);
    }

    void start(const std::vector<std::string> &after_port = {std::string(REVIEW_FLAG)})
    {
        std::vector<std::string> arguments{std::string(SERVE_FLAG), site, "0"};
        arguments.insert(arguments.end(), after_port.begin(), after_port.end());
        worker = start_child(worker_in_folder(app), arguments, {}, true);
        ASSERT_TRUE(wait_for_output(worker, "prototypes directory", 20000)) << worker.out << worker.err;
        const std::size_t line_end = worker.out.find('\n');
        port = std::atoi(worker.out.c_str() + worker.out.rfind(':', line_end) + 1);
        ASSERT_GT(port, 0);
    }

    std::string request(const std::string &method, const std::string &target, const std::string &body = {},
                        const std::string &headers = "Content-Type: application/json\r\n")
    {
        std::string text = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n" + headers;
        if (method == "POST")
            text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
        return http_exchange(port, text + "\r\n" + body, 8000);
    }
    std::string post(const std::string &path, const json &body, const std::string &headers = "Content-Type: application/json\r\n")
    {
        return request("POST", "/.plorin/remarks" + path, body.dump(), headers);
    }
    json remarks_of(const std::string &page, const std::string &headers = {})
    {
        const std::string reply = http_exchange(port, "GET /.plorin/remarks?page=" + page + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers
                                                          + "Connection: close\r\n\r\n", 8000);
        EXPECT_EQ(status_of(reply), 200) << reply;
        return json::parse(body_of(reply), nullptr, false);
    }
    static json anchor()
    {
        return {{"selector", "#hero"}, {"fx", 0.25}, {"fy", 0.5}, {"px", 120}, {"py", 40}, {"vw", 1280}, {"vh", 800}};
    }
    static json remark_body(const std::string &text, const std::string &name = "张三")
    {
        return {{"page", "/start.html"}, {"anchor", anchor()}, {"text", text}, {"name", name}};
    }
};

// Off, nothing of review is there: every byte of a page is the file's, and every review path
// answers as a missing path does.
TEST_F(Review, OffItsPathsAnswerAsAnyMissingPathAndPagesAreTheirOwnBytes)
{
    start({});
    EXPECT_EQ(body_of(request("GET", "/start.html")), START_PAGE);
    const std::regex date("Date: [^\r]*\r\n");
    const std::string missing = std::regex_replace(request("GET", "/missing-page"), date, "");
    for (const std::string path : {"/.plorin/remarks?page=/start.html", "/.plorin/review.js", "/.plorin/events-worker.js"}) {
        SCOPED_TRACE(path);
        const std::string reply = std::regex_replace(request("GET", path), date, "");
        EXPECT_EQ(status_of(reply), 404);
        EXPECT_EQ(body_of(reply), body_of(missing));
    }
    EXPECT_EQ(status_of(post("", remark_body("x"))), 405) << "as a POST anywhere";
}

// A colleague's remark is kept with the folder's version, comes back with its page, takes
// replies and a state, and every open page (and the window) hears of it at once.
TEST_F(Review, ARemarkIsKeptAndEveryOpenPageHearsOfIt)
{
    start();
    ASSERT_TRUE(wait_for_output(worker, std::string(REVIEW_ON_ANSWER) + "\n"));
    const std::string page = request("GET", "/start.html");
    EXPECT_NE(body_of(page).find("<script src=\"/.plorin/review.js\"></script>"), std::string::npos) << body_of(page);
    const std::string script = request("GET", "/.plorin/review.js");
    ASSERT_EQ(status_of(script), 200);
    const std::string etag = header_of(script, "ETag");
    EXPECT_FALSE(etag.empty());
    EXPECT_EQ(status_of(request("GET", "/.plorin/review.js", {}, {})), 200) << "conditional only on GET with the field";
    EXPECT_EQ(status_of(http_exchange(port, "GET /.plorin/review.js HTTP/1.1\r\nHost: 127.0.0.1\r\nIf-None-Match: " + etag
                                                + "\r\nConnection: close\r\n\r\n")),
              304) << "kept by the browser";

    // A page of the server listening, as the review script does.
    const int stream = connect_to(port);
    const std::string listen = "GET /.plorin/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    ::send(stream, listen.data(), listen.size(), MSG_NOSIGNAL);

    const std::string made = post("", remark_body("按钮颜色太浅了\n第二行"));
    ASSERT_EQ(status_of(made), 201) << made;
    const std::int64_t id = json::parse(body_of(made))["id"].get<std::int64_t>();
    std::string heard;
    wait_until([&] {
        pollfd ready{stream, POLLIN, 0};
        char buffer[4096];
        if (::poll(&ready, 1, 20) > 0) {
            const ssize_t got = ::recv(stream, buffer, sizeof buffer, 0);
            if (got > 0)
                heard.append(buffer, std::size_t(got));
        }
        return heard.find("event: remarks\ndata: ") != std::string::npos && heard.find("}\n\n") != std::string::npos;
    }, 1000, 0);
    // It names the page and the remark: an open page reads that one alone, not its whole list.
    const std::string told = "event: remarks\ndata: " + json{{"page", "/start.html"}, {"id", id}}.dump() + "\n\n";
    EXPECT_NE(heard.find(told), std::string::npos) << "within a second: " << heard;
    const json one = json::parse(body_of(request("GET", "/.plorin/remarks/" + std::to_string(id))), nullptr, false);
    EXPECT_EQ(one["text"], "按钮颜色太浅了\n第二行") << one;
    EXPECT_EQ(status_of(request("GET", "/.plorin/remarks/999999")), 404);
    ::close(stream);
    EXPECT_TRUE(wait_for_output(worker, std::string(REMARKS_CHANGED_ANSWER) + "\n")) << "the window hears of it";

    ASSERT_EQ(status_of(post("/" + std::to_string(id) + "/replies", {{"text", "同意"}, {"name", "李四"}})), 201);
    ASSERT_EQ(status_of(post("/" + std::to_string(id) + "/state", {{"state", "resolved"}})), 200);
    ASSERT_EQ(status_of(post("/" + std::to_string(id) + "/page-changed", {{"page_changed", true}})), 200);
    EXPECT_EQ(status_of(post("/999999/replies", {{"text", "x"}, {"name", "李四"}})), 404);

    // Every spelling of the page is the one page.
    const json found = remarks_of("%2F.%2Fstart.html");
    ASSERT_TRUE(found.is_object()) << found;
    EXPECT_EQ(found["page"], "/start.html");
    EXPECT_TRUE(found["me"].is_null()) << "an open server knows no one";
    EXPECT_GT(found["export_time"].get<std::int64_t>(), 1600000000);
    ASSERT_EQ(found["remarks"].size(), 1u);
    const json &r = found["remarks"][0];
    EXPECT_EQ(r["text"], "按钮颜色太浅了\n第二行");
    EXPECT_EQ(r["author"], "张三");
    EXPECT_EQ(r["kind"], "visitor");
    EXPECT_EQ(r["state"], "resolved");
    EXPECT_EQ(r["page_changed"], true);
    EXPECT_EQ(r["anchor"], anchor());
    EXPECT_EQ(r["export_time"], found["export_time"]);
    ASSERT_EQ(r["replies"].size(), 1u);
    EXPECT_EQ(r["replies"][0]["author"], "李四");
    EXPECT_EQ(remarks_of("/sub/page.html")["remarks"].size(), 0u);
}

// A colleague's browser is outside input: text stays text, bounds hold, and only a JSON POST from
// a page of this server changes anything.
TEST_F(Review, WhatAColleaguesBrowserMayNotDo)
{
    start();
    struct hostile_case {
        const char *name;
        std::string body;
        std::string headers;
        int status;
    };
    const std::string json_type = "Content-Type: application/json\r\n";
    const std::vector<hostile_case> cases{
        {"markup in the text and the name is kept as text", remark_body("<script>alert(1)</script><img src=x onerror=alert(2)>", "<b>王五</b>").dump(), json_type, 201},
        {"a javascript: text", remark_body("javascript:alert(1)").dump(), json_type, 201},
        {"2,000 characters", remark_body(std::string(2000 * 3 / 3, 'a')).dump(), json_type, 201},
        {"2,001 characters", remark_body(std::string(2001, 'a')).dump(), json_type, 400},
        {"2,000 Chinese characters", remark_body([] { std::string t; for (int i = 0; i < 2000; ++i) t += "字"; return t; }()).dump(), json_type, 201},
        {"an empty text", remark_body("  \n ").dump(), json_type, 400},
        {"a name of 65 characters", remark_body("x", std::string(65, 'n')).dump(), json_type, 400},
        {"no name", json{{"page", "/start.html"}, {"anchor", anchor()}, {"text", "x"}}.dump(), json_type, 400},
        {"the designer's name", remark_body("x", "设计师").dump(), json_type, 400},
        {"bytes that are no UTF-8", "{\"page\":\"/start.html\",\"text\":\"\xff\xfe\",\"name\":\"a\",\"anchor\":" + anchor().dump() + "}", json_type, 400},
        {"no JSON", "page=/start.html&text=x", json_type, 400},
        {"a form's content type", remark_body("x").dump(), "Content-Type: application/x-www-form-urlencoded\r\n", 415},
        {"text/plain, as a page of another site may send without asking", remark_body("x").dump(), "Content-Type: text/plain\r\n", 415},
        {"a page of another site", remark_body("x").dump(), json_type + "Origin: http://evil.example\r\n", 403},
        {"a sandboxed page", remark_body("x").dump(), json_type + "Origin: null\r\n", 403},
        {"a body over 16 KB", remark_body(std::string(17000, 'a')).dump(), json_type, 413},
        {"a page outside the folder", json{{"page", "/../x.html"}, {"anchor", anchor()}, {"text", "x"}, {"name", "a"}}.dump(), json_type, 400},
        {"an anchor that is no anchor", json{{"page", "/start.html"}, {"anchor", "#hero"}, {"text", "x"}, {"name", "a"}}.dump(), json_type, 400},
        {"a selector that costs every page seconds", [] { json b = remark_body("x"); b["anchor"]["selector"] = ":not(:has(*)) ~ * ~ * ~ *"; return b.dump(); }(), json_type, 400},
        {"a selector of another kind", [] { json b = remark_body("x"); b["anchor"]["selector"] = "div, #hero"; return b.dump(); }(), json_type, 400},
        {"the designer's name with a zero-width space", remark_body("x", "设计\u200B师").dump(), json_type, 400},
        {"the designer's name dressed up", remark_body("x", "【设 计 师】").dump(), json_type, 400},
        {"the designer's name in traditional characters", remark_body("x", "設計師").dump(), json_type, 400},
        {"the designer's name in wide letters", remark_body("x", "\uFF24esigner").dump(), json_type, 400},
        {"a page that is not there", json{{"page", "/nothing.html"}, {"anchor", anchor()}, {"text", "x"}, {"name", "a"}}.dump(), json_type, 400},
        {"a file that is no page", json{{"page", "/sub/style.css"}, {"anchor", anchor()}, {"text", "x"}, {"name", "a"}}.dump(), json_type, 400},
        {"a folder", json{{"page", "/sub/"}, {"anchor", anchor()}, {"text", "x"}, {"name", "a"}}.dump(), json_type, 400},
        {"a player that is no path", [] { json b = remark_body("x"); b["shell"] = "http://evil.example/"; return b.dump(); }(), json_type, 400},
        {"what it loaded is no list", [] { json b = remark_body("x"); b["loads"] = "/a.css"; return b.dump(); }(), json_type, 400},
    };
    for (const hostile_case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string reply = request("POST", "/.plorin/remarks", c.body, c.headers);
        EXPECT_EQ(status_of(reply), c.status) << reply;
        if (c.status >= 400 && c.status != 413)
            EXPECT_TRUE(json::parse(body_of(reply), nullptr, false).contains("error")) << reply;
        // A name that reads as the designer's is refused for what it is, not for its length.
        if (std::string(c.name).starts_with("the designer's name"))
            EXPECT_NE(body_of(reply).find("“设计师”留给原型的作者，请换一个名字"), std::string::npos) << reply;
    }
    // The page's own origin is welcome; bidirectional overrides and invisible spaces are taken out
    // of text and names, and a name is one line of plain letters.
    EXPECT_EQ(status_of(post("", remark_body("a\u202Eb\u2066c\u200Bd", "赵\u202E六"), json_type + "Origin: http://127.0.0.1:" + std::to_string(port) + "\r\n")), 201);
    EXPECT_EQ(status_of(post("", remark_body("x", "\uFF2A.\u3000Smith\n\n王"), json_type)), 201);
    const json kept = remarks_of("/start.html");
    const json &last = kept["remarks"][kept["remarks"].size() - 2];
    EXPECT_EQ(last["text"], "abcd");
    EXPECT_EQ(last["author"], "赵六");
    EXPECT_EQ(kept["remarks"][kept["remarks"].size() - 1]["author"], "J. Smith 王");
    EXPECT_EQ(kept["remarks"][0]["text"], "<script>alert(1)</script><img src=x onerror=alert(2)>");
    EXPECT_EQ(kept["remarks"][0]["author"], "<b>王五</b>");

    // Thirty writes a minute from one address; the thirty-first waits. Remarks on pages that are
    // not there counted too.
    int written = int(kept["remarks"].size()) + 3;
    for (int tries = 0; tries < 40 && written < 30; ++tries)
        written += status_of(post("", remark_body("x"))) == 201;
    EXPECT_EQ(written, 30);
    const std::string slowed = post("", remark_body("one too many"));
    EXPECT_EQ(status_of(slowed), 429) << slowed;

    // A long list goes compressed to browsers that take it, the same list either way.
    const std::string plain = request("GET", "/.plorin/remarks?page=/start.html");
    const std::string packed = http_exchange(port, "GET /.plorin/remarks?page=/start.html HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                                   "Accept-Encoding: gzip\r\nConnection: close\r\n\r\n", 8000);
    EXPECT_EQ(header_of(packed, "Content-Encoding"), "gzip");
    EXPECT_EQ(header_of(packed, "Vary"), "Accept-Encoding");
    EXPECT_EQ(gunzip(body_of(packed)), body_of(plain));
    EXPECT_LT(body_of(packed).size(), body_of(plain).size() / 3);
    EXPECT_EQ(status_of(request("GET", "/start.html")), 200) << "pages are served all the same";
}

// A pin is kept by its widget: after a re-export that renumbered the page's generated ids it is on
// the same widget (by the tool's persistent id), not speaking of an earlier export; only its own
// widget changing as a person would see makes it 旧版, and its widget gone leaves it unplaced. A
// shared stylesheet or another widget changing leaves it as it is. A row whose anchor is damaged
// is left out, and the others show; a selector of the expensive kind kept by anything else is
// not run.
TEST_F(Review, APinStaysOnItsWidgetAndTurnsOldOnlyWhenTheWidgetChanges)
{
    ASSERT_TRUE(run_reexport({"make", site, "--pages", "3"}));
    start();
    json body = remark_body("这本书的封面不对");
    body["page"] = "/%E4%B9%A6%E6%9E%B6.html"; // 书架
    body["anchor"]["gid"] = "u3";
    body["loads"] = {"/data/styles.css"};
    ASSERT_EQ(status_of(post("", body)), 201);
    const auto place = [&] {
        const json listed = remarks_of("/%E4%B9%A6%E6%9E%B6.html");
        return listed["remarks"].empty() ? json() : listed["remarks"][0];
    };
    EXPECT_EQ(place()["place"]["state"], "attached");
    EXPECT_EQ(place()["old"], false) << "never old when made";
    const json was = place()["anchor"]["print"]["text"];
    ASSERT_TRUE(was.is_string() && !was.get<std::string>().empty()) << place();

    const struct {
        std::vector<std::string> reexport;
        const char *state;
        const char *gid;
        bool old;
    } steps[] = {
        {{"--shared"}, "attached", "u3", false},
        {{"--text", "书架:6:别的书"}, "attached", "u3", false},
        {{"--insert", "书架:1"}, "attached", "u4", false},
        {{"--text", "书架:4:换了封面"}, "changed", "u4", true},
        {{"--remove", "书架:4"}, "unplaced", "", false},
    };
    for (const auto &step : steps) {
        SCOPED_TRACE(step.reexport[0] + " " + (step.reexport.size() > 1 ? step.reexport[1] : ""));
        std::vector<std::string> arguments{"again", site};
        arguments.insert(arguments.end(), step.reexport.begin(), step.reexport.end());
        ASSERT_TRUE(run_reexport(arguments));
        EXPECT_TRUE(wait_until([&] { return place()["place"]["state"] == step.state && place()["place"]["gid"] == step.gid; }, 5000, 100))
            << place();
        EXPECT_EQ(place()["old"], step.old);
    }
    EXPECT_EQ(place()["anchor"]["print"]["text"], was) << "what the widget said when the remark was made, to show beside the new";
}

// A row whose anchor is damaged is left out, and the others show; a selector of the expensive kind
// kept by anything else is not run.
TEST_F(Review, ADamagedAnchorIsLeftOutAndAnExpensiveSelectorNotRun)
{
    start();
    json body = remark_body("按钮太小");
    body["page"] = "/sub/page.html";
    body["loads"] = {"/sub/style.css", "/nothing-there.png"};
    body["shell"] = "/start.html#p=%E9%A6%96%E9%A1%B5";
    const std::string made = post("", body);
    ASSERT_EQ(status_of(made), 201) << made;
    ASSERT_EQ(status_of(post("", remark_body("首页的"))), 201);
    // Written into the file by something else: a damaged anchor, and a selector of the kind that
    // costs every page seconds.
    {
        sqlite3 *db = nullptr;
        ASSERT_EQ(sqlite3_open((app + "/" + REMARK_STORE_FILE_NAME).c_str(), &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db,
                               "UPDATE remarks SET anchor = '{\"selector\": ' WHERE body = '按钮太小';"
                               "UPDATE remarks SET anchor = json_set(anchor, '$.selector', ':not(:has(*)) ~ *') WHERE body = '首页的';",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close(db);
    }
    ASSERT_EQ(status_of(post("", [] { json b = remark_body("第二条"); b["page"] = "/sub/page.html"; return b; }())), 201);
    const json page = remarks_of("/sub/page.html");
    ASSERT_EQ(page["remarks"].size(), 1u) << page;
    EXPECT_EQ(page["remarks"][0]["text"], "第二条");
    const json start_page = remarks_of("/start.html");
    ASSERT_EQ(start_page["remarks"].size(), 1u);
    EXPECT_TRUE(start_page["remarks"][0]["anchor"]["selector"].is_null()) << start_page;
    EXPECT_TRUE(wait_until([&] {
        wait_for_output(worker, "\x01", 100); // reads standard error too
        return worker.err.find("remark " + std::to_string(json::parse(body_of(made))["id"].get<int>()) + " left out") != std::string::npos;
    }, 3000, 0)) << "the log says which row was left out: " << worker.err;
}

// Only names of this computer are answered: a page of another site whose name was made to lead
// here (DNS rebinding) gets 421 on every path, whatever the server is.
TEST_F(Review, AForeignHostGetsNothing)
{
    start();
    const auto asked_as = [&](const std::string &host, const std::string &target) {
        return status_of(http_exchange(port, "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n", 8000));
    };
    char name[256] = {};
    gethostname(name, sizeof name - 1);
    const std::string me(name), at_port = ":" + std::to_string(port);
    struct host_case {
        std::string host;
        int status;
    };
    const std::vector<host_case> cases{
        {"127.0.0.1" + at_port, 200}, {"localhost" + at_port, 200}, {"LOCALHOST.", 200}, {"[::1]" + at_port, 200},
        {"192.168.1.20" + at_port, 200}, {me + at_port, 200}, {me + ".local" + at_port, 200},
        {"evil.example" + at_port, 421}, {"127.0.0.1.evil.example", 421}, {"localhost.evil.example", 421},
        {me + ".evil.example", 421}, {"127.0.0.1:80x", 421}, {"[::1", 421},
    };
    for (const host_case &c : cases) {
        SCOPED_TRACE(c.host);
        for (const std::string target : {"/start.html", "/.plorin/remarks?page=/start.html", "/.plorin/review.js"})
            EXPECT_EQ(asked_as(c.host, target), c.status) << target;
    }
    const std::string foreign = "POST /.plorin/remarks HTTP/1.1\r\nHost: evil.example\r\nContent-Type: application/json\r\n"
                                "Content-Length: " + std::to_string(remark_body("x").dump().size()) + "\r\nConnection: close\r\n\r\n"
        + remark_body("x").dump();
    EXPECT_EQ(status_of(http_exchange(port, foreign, 8000)), 421);
    EXPECT_EQ(remarks_of("/start.html")["remarks"].size(), 0u);

    // A colleague who used a name the program does not know is told in Chinese what to do, the
    // name shown as text; the window hears of each name once, and only of names a computer can have.
    const std::string refused = http_exchange(port, "GET / HTTP/1.1\r\nHost: <b>x</b>\r\nConnection: close\r\n\r\n", 8000);
    EXPECT_EQ(status_of(refused), 421);
    EXPECT_NE(body_of(refused).find("请打开设计师发给你的地址"), std::string::npos) << refused;
    EXPECT_NE(body_of(refused).find("&lt;b&gt;x&lt;/b&gt;"), std::string::npos) << refused;
    EXPECT_TRUE(wait_for_output(worker, std::string(HOST_REFUSED_ANSWER) + "evil.example\n", 3000)) << worker.out;
    EXPECT_EQ(worker.out.find(std::string(HOST_REFUSED_ANSWER) + "evil.example\n"), worker.out.rfind(std::string(HOST_REFUSED_ANSWER) + "evil.example\n"))
        << "once a name: " << worker.out;
    EXPECT_EQ(worker.out.find("<b>"), std::string::npos) << "no markup reaches the window";

    // A name the designer added in the settings (told over standard input, which Wine hands the
    // Windows worker as a Unix pipe it cannot read: test_windows drives it through a Windows pipe).
    if (!native_worker())
        return;
    send_to_child(worker, std::string(HOSTS_COMMAND) + "Review-PC.Example.COM proto.lan.\n");
    EXPECT_TRUE(wait_until([&] { return asked_as("review-pc.example.com" + at_port, "/start.html") == 200; }, 3000, 50));
    EXPECT_EQ(asked_as("PROTO.LAN", "/start.html"), 200);
    send_to_child(worker, std::string(HOSTS_COMMAND) + "proto.lan\n");
    EXPECT_TRUE(wait_until([&] { return asked_as("review-pc.example.com", "/start.html") == 421; }, 3000, 50)) << "taken out again";
    EXPECT_EQ(asked_as(me, "/start.html"), 200) << "the computer's own names stay";
}

// On a private server the name is the invited person's, from their key or cookie, whatever the
// page says; a stranger gets the closed door on every review path.
TEST_F(Review, OnAPrivateServerNamesComeFromKeysAndStrangersAreRefused)
{
    start({std::string(REVIEW_FLAG), std::string(PRIVATE_FLAG), "张三"});
    ASSERT_TRUE(wait_for_output(worker, "\n张三: ", 10000)) << worker.out;
    const std::size_t at = worker.out.find("?key=");
    const std::string key = worker.out.substr(at + 5, 32);
    const std::string cookie = "Cookie: " + private_cookie_name(port) + "=" + key + "\r\n";
    const std::string closed = body_of(request("GET", "/start.html"));
    for (const std::string path : {"/.plorin/remarks?page=/start.html", "/.plorin/review.js", "/.plorin/events"}) {
        SCOPED_TRACE(path);
        const std::string reply = request("GET", path);
        EXPECT_EQ(status_of(reply), 403);
        EXPECT_EQ(body_of(reply), closed);
    }
    EXPECT_EQ(status_of(post("", remark_body("x"))), 403);

    ASSERT_EQ(status_of(post("", remark_body("我来看看", "冒充的名字"), "Content-Type: application/json\r\n" + cookie)), 201);
    const json found = remarks_of("/start.html", cookie);
    EXPECT_EQ(found["me"]["name"], "张三");
    ASSERT_EQ(found["remarks"].size(), 1u);
    EXPECT_EQ(found["remarks"][0]["author"], "张三");
    EXPECT_EQ(found["remarks"][0]["kind"], "invited");
}

// A database held by another process past the busy timeout, or a file that is no database: the
// page is told "批注未保存", nothing half-written stays, and pages are served throughout.
TEST_F(Review, AHeldOrDamagedDatabaseSaysRemarkNotSavedAndServingGoesOn)
{
    start();
    ASSERT_EQ(status_of(post("", remark_body("first"))), 201);
    if (native_worker()) {
        // (Wine's file locks and Linux's do not see each other.)
        sqlite3 *db = nullptr;
        ASSERT_EQ(sqlite3_open((app + "/" + REMARK_STORE_FILE_NAME).c_str(), &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
        std::string held;
        std::thread writer([&] { held = post("", remark_body("while it is held")); });
        // Served meanwhile, at once.
        for (int i = 0; i < 5; ++i) {
            const auto asked = std::chrono::steady_clock::now();
            EXPECT_EQ(body_of(request("GET", "/start.html")).find("原型") != std::string::npos, true);
            EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(1));
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        writer.join();
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        sqlite3_close(db);
        EXPECT_EQ(status_of(held), 503) << held;
        EXPECT_NE(body_of(held).find("批注未保存"), std::string::npos) << held;
        EXPECT_EQ(status_of(post("", remark_body("once it is free"))), 201);
        EXPECT_EQ(remarks_of("/start.html")["remarks"].size(), 2u) << "nothing of the held one";
    }
    kill_child(worker);
    for (const char *suffix : {"", "-wal", "-shm"})
        fs::remove(app + "/" + REMARK_STORE_FILE_NAME + suffix);
    write_file(app + "/" + REMARK_STORE_FILE_NAME, std::string(8192, 'x'));
    start();
    const std::string damaged = post("", remark_body("x"));
    EXPECT_EQ(status_of(damaged), 500) << damaged;
    EXPECT_NE(body_of(damaged).find("批注未保存"), std::string::npos);
    EXPECT_EQ(status_of(request("GET", "/.plorin/remarks?page=/start.html")), 500);
    EXPECT_EQ(body_of(request("GET", "/start.html")).find("原型") != std::string::npos, true);
    EXPECT_EQ(read_file(app + "/" + REMARK_STORE_FILE_NAME), std::string(8192, 'x')) << "the file is left as it was";
}

// A worker that keeps versions keeps the export it starts with, and each export the folder
// settles into after a change: one version each, in the program folder, whatever the folder
// changed into meanwhile.
TEST_F(Review, EveryExportIsKeptAsAVersion)
{
    start({std::string(VERSIONS_FLAG)});
    ASSERT_TRUE(wait_for_output(worker, std::string(VERSION_KEPT_ANSWER) + "1\n", 10000)) << worker.out << worker.err;
    EXPECT_EQ(body_of(request("GET", "/sub/style.css")), "body { color: red }") << "served as it is";
    write_file(site + "/start.html", "<html><body>第二版</body></html>");
    write_file(site + "/sub/page.html", "<html><body>第二版的子页</body></html>");
    ASSERT_TRUE(wait_for_output(worker, std::string(VERSION_KEPT_ANSWER) + "2\n", 10000)) << worker.out;
    kill_child(worker);

    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open((app + "/" + REMARK_STORE_FILE_NAME).c_str(), &db), SQLITE_OK);
    const auto number = [&](const char *sql) {
        sqlite3_stmt *statement = nullptr;
        sqlite3_prepare_v2(db, sql, -1, &statement, nullptr);
        const std::int64_t found = sqlite3_step(statement) == SQLITE_ROW ? sqlite3_column_int64(statement, 0) : -1;
        sqlite3_finalize(statement);
        return found;
    };
    EXPECT_EQ(number("SELECT COUNT(*) FROM versions"), 2);
    EXPECT_EQ(number("SELECT COUNT(*) FROM version_entries WHERE version = 2"), 2) << "only what differs from the version before";
    EXPECT_EQ(number("SELECT COUNT(DISTINCT object) FROM version_entries"), 5) << "the stylesheet kept once";
    sqlite3_close(db);
}

// A real re-export writes every file anew over a few seconds: the same bytes keep no version;
// a changed page is one version, once the export has settled, naming that page alone; a shared
// stylesheet touched is named once, not as a change of every page.
TEST_F(Review, ARealReExportIsOneVersionAndTheSameBytesNone)
{
    ASSERT_TRUE(run_reexport({"make", site, "--pages", "5"}));
    start({std::string(VERSIONS_FLAG)});
    ASSERT_TRUE(wait_for_output(worker, std::string(VERSION_KEPT_ANSWER) + "1\n", 10000)) << worker.out << worker.err;
    ASSERT_TRUE(run_reexport({"again", site, "--spread", "1.5"}));
    EXPECT_FALSE(wait_for_output(worker, std::string(VERSION_KEPT_ANSWER) + "2\n", 3500)) << "the same bytes are no version";

    const auto changes = [&](int since) {
        const std::string reply = request("GET", "/.plorin/changes.json?since=" + std::to_string(since));
        EXPECT_EQ(status_of(reply), 200) << reply;
        return json::parse(body_of(reply), nullptr, false);
    };
    ASSERT_TRUE(run_reexport({"again", site, "--spread", "1.5", "--text", "书架:3:改过的文字"}));
    ASSERT_TRUE(wait_for_output(worker, std::string(VERSION_KEPT_ANSWER) + "2\n", 5000)) << worker.out;
    json since = changes(1);
    ASSERT_EQ(since["changed"].size(), 1u) << since;
    EXPECT_EQ(since["changed"][0]["path"], "/书架.html");
    EXPECT_TRUE(since["shared"].empty()) << since;
    EXPECT_EQ(since["pages"], 1);

    ASSERT_TRUE(run_reexport({"again", site, "--spread", "1", "--shared"}));
    ASSERT_TRUE(wait_for_output(worker, std::string(VERSION_KEPT_ANSWER) + "3\n", 5000)) << worker.out;
    since = changes(2);
    EXPECT_TRUE(since["changed"].empty()) << since;
    ASSERT_EQ(since["shared"].size(), 1u) << since;
    EXPECT_EQ(since["shared"][0]["path"], "/data/styles.css");
    EXPECT_EQ(since["own"], 0) << "a shared stylesheet touched is not every page changed";
    EXPECT_EQ(since["summary"], "有 1 个共用文件改了（影响 5 个页面）");
    EXPECT_FALSE(wait_for_output(worker, std::string(VERSION_KEPT_ANSWER) + "4\n", 1000)) << "one export, one version";
}

// A kept version at an address of its own: every file as it was, the export's own links working
// below it, nothing added to its pages, and nothing there to write.
TEST_F(Review, AKeptVersionIsServedWholeAndReadOnlyAtItsOwnAddress)
{
    start({std::string(REVIEW_FLAG), std::string(VERSIONS_FLAG)});
    ASSERT_TRUE(wait_for_output(worker, std::string(VERSION_KEPT_ANSWER) + "1\n", 10000)) << worker.out << worker.err;
    write_file(site + "/start.html", "<html><body>第二版</body></html>");
    ASSERT_TRUE(wait_for_output(worker, std::string(VERSION_KEPT_ANSWER) + "2\n", 10000)) << worker.out;

    const struct {
        const char *target;
        unsigned status;
        std::string body; // empty: not compared
    } cases[] = {
        {"/.plorin/versions/1/start.html", 200, START_PAGE},
        {"/.plorin/versions/1/sub/style.css", 200, "body { color: red }"},
        {"/.plorin/versions/2/start.html", 200, "<html><body>第二版</body></html>"},
        {"/.plorin/versions/1/sub", 301, ""},
        {"/.plorin/versions/1/missing.html", 404, ""},
        {"/.plorin/versions/1/../../start.html", 404, ""},
        {"/.plorin/versions/9/start.html", 404, ""},
        {"/.plorin/versions/x/start.html", 404, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.target);
        const std::string reply = request("GET", c.target);
        EXPECT_EQ(status_of(reply), c.status) << reply;
        if (!c.body.empty())
            EXPECT_EQ(body_of(reply), c.body) << "every byte the file's own";
    }
    EXPECT_NE(request("GET", "/.plorin/versions/1/sub").find("Location: /.plorin/versions/1/sub/\r\n"), std::string::npos);
    // Its address says which version it is, over its entry page, whose bytes stay its own.
    const std::string front = body_of(request("GET", "/.plorin/versions/1/"));
    EXPECT_NE(front.find("这是旧版本：第 1 版 · "), std::string::npos) << front;
    EXPECT_NE(front.find("打开最新的"), std::string::npos) << front;
    EXPECT_NE(front.find("<iframe src=\"start.html\""), std::string::npos) << front;
    EXPECT_NE(body_of(request("GET", "/.plorin/versions/2/")).find("保留的最新版本：第 2 版"), std::string::npos);
    const std::string head = request("GET", "/.plorin/versions/1/start.html");
    const std::string etag = head.substr(head.find("ETag: ") + 6, head.find("\r\n", head.find("ETag: ")) - head.find("ETag: ") - 6);
    EXPECT_EQ(status_of(http_exchange(port, "GET /.plorin/versions/1/start.html HTTP/1.1\r\nHost: 127.0.0.1\r\nIf-None-Match: " + etag
                                                 + "\r\nConnection: close\r\n\r\n", 8000)),
              304);
    EXPECT_EQ(status_of(request("POST", "/.plorin/versions/1/start.html", "{}")), 405);
    EXPECT_NE(body_of(request("GET", "/start.html")).find("/.plorin/notice.js"), std::string::npos) << "today's pages carry the notice";

    // Off, the addresses are nobody's: the folder's own 404.
    send_to_child(worker, std::string(VERSIONS_OFF_COMMAND) + "\n");
    if (native_worker()) {
        ASSERT_TRUE(wait_for_output(worker, std::string(VERSIONS_OFF_ANSWER), 5000));
        EXPECT_EQ(status_of(request("GET", "/.plorin/versions/1/start.html")), 404);
        EXPECT_EQ(body_of(request("GET", "/start.html")).find("/.plorin/notice.js"), std::string::npos);
    }
}

// A version deleted in the window is gone from every worker at once, a database that replaced the
// one before answers for itself, and a folder of a version without an index is listed.
TEST_F(Review, ADeletedVersionIsGoneAtOnceAndAFolderOfOneIsListed)
{
    start({std::string(VERSIONS_FLAG)});
    ASSERT_TRUE(wait_for_output(worker, std::string(VERSION_KEPT_ANSWER) + "1\n", 10000)) << worker.out << worker.err;
    write_file(site + "/start.html", "<html><body>第二版</body></html>");
    ASSERT_TRUE(wait_for_output(worker, std::string(VERSION_KEPT_ANSWER) + "2\n", 10000)) << worker.out;
    ASSERT_EQ(status_of(request("GET", "/.plorin/versions/1/start.html")), 200);

    const std::string listing = request("GET", "/.plorin/versions/2/sub/");
    EXPECT_EQ(status_of(listing), 200) << listing;
    EXPECT_NE(body_of(listing).find("page.html"), std::string::npos) << listing;
    EXPECT_NE(request("GET", "/.plorin/versions/2/sub").find("Location: /.plorin/versions/2/sub/\r\n"), std::string::npos);

    {
        // The worker's own spelling of the folder: a Windows worker under Wine names it Z:\…
        std::string folder;
        sqlite3 *db = nullptr;
        ASSERT_EQ(sqlite3_open((app + "/" + PROGRAM_DATABASE_FILE_NAME).c_str(), &db), SQLITE_OK);
        {
            sql_statement row(db, "SELECT folder FROM versions WHERE id = 1");
            if (row.step())
                folder = row.text(0);
        }
        sqlite3_close(db);
        ASSERT_FALSE(folder.empty());
        auto opened = version_store::open(path_from_utf8(app) / PROGRAM_DATABASE_FILE_NAME, path_from_utf8(app) / VERSION_OBJECTS_FOLDER_NAME);
        ASSERT_TRUE(std::holds_alternative<std::unique_ptr<version_store>>(opened));
        auto &store = std::get<std::unique_ptr<version_store>>(opened);
        ASSERT_EQ(std::get<bool>(store->remove_version(folder, 1)), true);
    }
    EXPECT_EQ(status_of(request("GET", "/.plorin/versions/1/start.html")), 404) << "deleted is gone";
    EXPECT_EQ(status_of(request("GET", "/.plorin/versions/1/")), 404);

    // Another database in its place: its own version 1 is served, never the one before's. (Windows
    // refuses to delete a database a worker holds open; deleting it from Linux under a Windows
    // worker under Wine leaves Wine's locks on a file it no longer finds.)
    if (worker_executable() != program_executable())
        return;
    const fs::path database = path_from_utf8(app) / PROGRAM_DATABASE_FILE_NAME;
    for (const char *suffix : {"", "-wal", "-shm"})
        fs::remove(database.string() + suffix);
    worker.out.clear();
    write_file(site + "/start.html", "<html><body>新库的第一版</body></html>");
    ASSERT_TRUE(wait_for_output(worker, std::string(VERSION_KEPT_ANSWER) + "1\n", 10000)) << worker.out << worker.err;
    EXPECT_EQ(body_of(request("GET", "/.plorin/versions/1/start.html")), "<html><body>新库的第一版</body></html>");
}

// What changed since a version: a page changed, one added, one removed, each with its title; a
// stylesheet many pages load named once with how many it touches; a picture only one page shows
// counted as that page's change. The notice's count is the pages that look different.
TEST_F(Review, TheChangesSinceAVersionNameAPageOnceAndASharedFileOnce)
{
    const auto page = [](const std::string &title, const std::string &body, const std::string &head = {}) {
        return "<html><head><title>" + title + "</title><link rel=\"stylesheet\" href=\"/css/common.css\">" + head + "</head><body>" + body
            + "</body></html>";
    };
    for (const char *folder : {"/css", "/images", "/页面"})
        fs::create_directories(site + folder);
    write_file(site + "/css/common.css", "body { color: #333 }");
    write_file(site + "/images/logo.png", "logo one");
    write_file(site + "/start.html", page("首页", "首页"));
    write_file(site + "/页面/订单 列表.html", page("订单列表", "<img src=\"../images/logo.png\">"));
    write_file(site + "/页面/旧页.html", page("旧页", "旧"));
    write_file(site + "/页面/不变.html", page("不变 &amp; 好", "不变"));
    start({std::string(REVIEW_FLAG), std::string(VERSIONS_FLAG)});
    ASSERT_TRUE(wait_for_output(worker, std::string(VERSION_KEPT_ANSWER) + "1\n", 10000)) << worker.out << worker.err;
    write_file(site + "/css/common.css", "body { color: #000 }");
    write_file(site + "/images/logo.png", "logo two");
    write_file(site + "/start.html", page("首页", "首页改了"));
    write_file(site + "/页面/新页.html", page("新页", "新"));
    fs::remove(path_from_utf8(site + "/页面/旧页.html"));
    ASSERT_TRUE(wait_for_output(worker, std::string(VERSION_KEPT_ANSWER) + "2\n", 10000)) << worker.out;

    const std::string reply = request("GET", "/.plorin/changes.json?since=1");
    ASSERT_EQ(status_of(reply), 200) << reply;
    const json changes = json::parse(body_of(reply));
    const auto paths = [](const json &list) {
        std::vector<std::string> found;
        for (const json &item : list)
            found.push_back(item["path"].get<std::string>() + " " + item.value("title", std::to_string(item.value("pages", 0))));
        return found;
    };
    EXPECT_EQ(paths(changes["changed"]), (std::vector<std::string>{"/start.html 首页", "/页面/订单 列表.html 订单列表"}));
    EXPECT_EQ(paths(changes["added"]), std::vector<std::string>{"/页面/新页.html 新页"});
    EXPECT_EQ(paths(changes["removed"]), std::vector<std::string>{"/页面/旧页.html 旧页"});
    EXPECT_EQ(paths(changes["shared"]), std::vector<std::string>{"/css/common.css 5"}) << "named once, with the pages it touches";
    EXPECT_EQ(changes["pages"], 5);
    EXPECT_EQ(changes["own"], 4);
    EXPECT_EQ(changes["summary"], "有 4 个页面变了，另有 1 个共用文件改了（影响 5 个页面）") << "a shared file told apart";
    EXPECT_EQ(changes["shared"][0]["touched"].size(), 5u) << "the way from the stylesheet to the pages it touches";
    EXPECT_EQ(changes["since"]["number"], 1);
    EXPECT_EQ(changes["to"]["number"], 2);

    const auto notice = [&](const json &body) {
        const std::string answer = request("POST", "/.plorin/notice", body.dump());
        EXPECT_EQ(status_of(answer), 200) << answer;
        return json::parse(body_of(answer), nullptr, false);
    };
    const json told = notice({{"seen", 1}, {"page", "/start.html"}, {"loads", json::array()}});
    EXPECT_EQ(told["since"], 1);
    EXPECT_EQ(told["current"], 2);
    EXPECT_EQ(told["pages"], 5);
    EXPECT_TRUE(notice({{"seen", nullptr}})["since"].is_null()) << "someone new has nothing to catch up on";
    EXPECT_EQ(notice({{"seen", 2}})["pages"], 0);
    EXPECT_TRUE(notice({{"seen", 12345}})["since"].is_null()) << "a version of another folder is none of this one's";
    EXPECT_EQ(status_of(request("GET", "/.plorin/changes.json?since=x")), 400);
    EXPECT_EQ(status_of(request("GET", "/.plorin/changes.json?since=77")), 404);
    EXPECT_EQ(status_of(request("POST", "/.plorin/notice", "{}", "Content-Type: application/json\r\nOrigin: http://elsewhere.example\r\n")), 403);
    for (const char *view : {"/.plorin/changes?since=1", "/.plorin/compare?page=/start.html&from=1"}) {
        const std::string shell = request("GET", view);
        EXPECT_EQ(status_of(shell), 200);
        EXPECT_NE(shell.find("/.plorin/history.js"), std::string::npos);
    }
    EXPECT_EQ(status_of(request("GET", "/.plorin/history.js")), 200);
}

// What an export holds that is not UTF-8 (a GBK page, a file name in bytes) reaches no answer
// as such: the title is read in the page's own charset, a name as best it can, and the worker
// answers on, also after a restart with that version kept.
TEST_F(Review, APageInGbkAndANameThatIsNotUtf8AreAnsweredAndTheWorkerLives)
{
    // "首页" and "新页" in GBK.
    const std::string gbk_page = "<html><head><meta http-equiv=\"Content-Type\" content=\"text/html; charset=GBK\"><title>\xCA\xD7\xD2\xB3</title>"
                                 "</head><body>\xCA\xD7</body></html>";
    write_file(site + "/gbk.html", gbk_page);
    start({std::string(VERSIONS_FLAG)});
    ASSERT_TRUE(wait_for_output(worker, std::string(VERSION_KEPT_ANSWER) + "1\n", 10000)) << worker.out << worker.err;
    write_file(site + "/gbk.html", gbk_page + "<!-- 2 -->");
    write_file(site + "/\xD0\xC2\xD2\xB3.html", "<html><head><title>\xD0\xC2</title></head></html>");
    ASSERT_TRUE(wait_for_output(worker, std::string(VERSION_KEPT_ANSWER) + "2\n", 10000)) << worker.out;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "as kept" : "after a restart");
        const std::string reply = request("GET", "/.plorin/changes.json?since=1");
        ASSERT_EQ(status_of(reply), 200) << reply;
        const json changes = json::parse(body_of(reply), nullptr, false);
        ASSERT_TRUE(changes.is_object()) << body_of(reply);
        ASSERT_EQ(changes["changed"].size(), 1u) << changes;
        EXPECT_EQ(changes["changed"][0]["title"], "首页");
        EXPECT_EQ(changes["added"].size(), 1u) << changes;
        EXPECT_EQ(status_of(request("GET", "/.plorin/versions.json")), 200);
        EXPECT_EQ(status_of(request("GET", "/start.html")), 200) << "the worker still serves";
        kill_child(worker);
        start({std::string(VERSIONS_FLAG)});
    }
}

// A private server's rules hold for every version and every view of them; an invited person's
// changes start from the version they saw at their last visit, as the window remembers it.
TEST_F(Review, OnAPrivateServerVersionsAreClosedToStrangersAndStartFromTheLastVisit)
{
    start({std::string(VERSIONS_FLAG), std::string(PRIVATE_FLAG), "张三"});
    ASSERT_TRUE(wait_for_output(worker, "\n张三: ", 10000)) << worker.out;
    ASSERT_TRUE(wait_for_output(worker, std::string(VERSION_KEPT_ANSWER) + "1\n", 10000)) << worker.out << worker.err;
    const std::size_t at = worker.out.find("?key=");
    const std::string key = worker.out.substr(at + 5, 32);
    const std::string cookie = "Cookie: " + private_cookie_name(port) + "=" + key + "\r\n";
    const std::int64_t first_seen = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    write_file(site + "/start.html", "<html><body>第二版</body></html>");
    ASSERT_TRUE(wait_for_output(worker, std::string(VERSION_KEPT_ANSWER) + "2\n", 10000)) << worker.out;

    const std::string closed = body_of(request("GET", "/start.html"));
    for (const std::string path : {"/.plorin/versions/1/start.html", "/.plorin/versions.json", "/.plorin/changes.json?since=1",
                                   "/.plorin/changes?since=1", "/.plorin/compare?page=/start.html&from=1", "/.plorin/history.js",
                                   "/.plorin/notice.js"}) {
        SCOPED_TRACE(path);
        const std::string reply = request("GET", path);
        EXPECT_EQ(status_of(reply), 403);
        EXPECT_EQ(body_of(reply), closed);
        EXPECT_EQ(status_of(request("GET", path, {}, cookie)), 200);
    }
    EXPECT_EQ(status_of(request("POST", "/.plorin/notice", "{}")), 403);

    const auto notice = [&] {
        const std::string answer = request("POST", "/.plorin/notice", json{{"seen", nullptr}}.dump(), "Content-Type: application/json\r\n" + cookie);
        return json::parse(body_of(answer), nullptr, false);
    };
    if (!native_worker())
        return; // (the window's word comes on standard input)
    EXPECT_TRUE(notice()["since"].is_null()) << "no visit known yet";
    send_to_child(worker, std::string(LAST_VISIT_COMMAND) + key + " " + std::to_string(first_seen) + "\n");
    EXPECT_TRUE(wait_until([&] { return notice()["since"] == 1; }, 3000, 50)) << "the version they last saw";
    EXPECT_EQ(notice()["pages"], 1);
    ASSERT_EQ(status_of(request("POST", "/.plorin/looked", json{{"version", 2}}.dump(), "Content-Type: application/json\r\n" + cookie)), 200);
    EXPECT_EQ(notice()["since"], 2) << "looked: nothing new until the next export, in any of their browsers";
}

// A database deleted, or replaced by another file, while workers have it open: what a worker
// acknowledges afterwards is in the file at the path, where the window and the other workers read.
TEST_F(Review, AStoreDeletedOrReplacedUnderTheWorkerIsOpenedAnew)
{
    start();
    ASSERT_EQ(status_of(post("", remark_body("before"))), 201);
    const std::string file = app + "/" + REMARK_STORE_FILE_NAME;
    const auto texts_in_file = [&] {
        std::vector<std::string> texts;
        sqlite3 *db = nullptr;
        if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
            sqlite3_exec(db, "SELECT body FROM remarks ORDER BY id", [](void *into, int, char **values, char **) {
                static_cast<std::vector<std::string> *>(into)->push_back(values[0] ? values[0] : "");
                return 0;
            }, &texts, nullptr);
        }
        sqlite3_close(db);
        return texts;
    };
    for (const char *suffix : {"", "-wal", "-shm"})
        fs::remove(file + suffix);
    ASSERT_EQ(status_of(post("", remark_body("after the file went"))), 201);
    EXPECT_EQ(texts_in_file(), std::vector<std::string>{"after the file went"});

    // Another database moved over it (a backup put back).
    const std::string other = top + "/other.review";
    {
        sqlite3 *db = nullptr;
        ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db, ("VACUUM INTO '" + other + "'").c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
    }
    fs::rename(other, file);
    ASSERT_EQ(status_of(post("", remark_body("into the one put back"))), 201);
    EXPECT_EQ(texts_in_file(), (std::vector<std::string>{"after the file went", "into the one put back"}));
    EXPECT_EQ(remarks_of("/start.html")["remarks"].size(), 2u);
}

// The database itself: its schema made once by whoever opens it first, and brought up to date.
TEST(RemarkStore, IsMadeOnceAndTellsAFileThatIsNoDatabase)
{
    const std::string folder = make_temp_dir();
    const fs::path file = fs::path(folder) / "plorin.review";
    {
        auto opened = remark_store::open(file);
        ASSERT_TRUE(std::holds_alternative<std::unique_ptr<remark_store>>(opened));
        remark_store &store = *std::get<std::unique_ptr<remark_store>>(opened);
        remark made;
        made.page = "/start.html";
        made.anchor = "{}";
        made.author = "张三";
        made.text = "原型";
        const auto id = store.add_remark("/site", made);
        ASSERT_TRUE(std::holds_alternative<std::int64_t>(id));
        EXPECT_EQ(std::get<std::int64_t>(store.open_count("/site")), 1);
        EXPECT_EQ(std::get<std::int64_t>(store.open_count("/other")), 0);
        EXPECT_EQ(std::get<std::optional<bool>>(store.folder_option("/site", "collect_remarks")), std::nullopt);
        ASSERT_TRUE(std::holds_alternative<bool>(store.set_folder_option("/site", "collect_remarks", true)));
        EXPECT_TRUE(std::get<bool>(store.remove("/site", std::get<std::int64_t>(id))));
        EXPECT_FALSE(std::get<bool>(store.remove("/site", std::get<std::int64_t>(id))));
    }
    {
        // A second opening finds the schema there, and the folder's choice kept.
        auto again = remark_store::open(file);
        ASSERT_TRUE(std::holds_alternative<std::unique_ptr<remark_store>>(again));
        EXPECT_EQ(std::get<std::optional<bool>>(std::get<std::unique_ptr<remark_store>>(again)->folder_option("/site", "collect_remarks")),
                  true);
    }
    write_file(folder + "/not-a-database", "just some text, long enough to be read as a header of something");
    const auto damaged = remark_store::open(fs::path(folder) / "not-a-database");
    ASSERT_TRUE(std::holds_alternative<store_failure>(damaged));
    EXPECT_EQ(std::get<store_failure>(damaged).is, store_failure::kind::not_a_database);
    fs::remove_all(folder);
}

} // namespace
