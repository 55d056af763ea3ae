// New remarks told to the team's group chat, checked by a receiver of the test's own on loopback
// exactly as each platform's documentation states a robot's request: the method, the content
// type, the body's shape, the signature (verified with the test's secret), the size. A digest of
// several remarks arrives as one message, nothing goes while nothing happened, a colleague's
// markup and "@all" arrive inert, a private server's links carry no key, an error is said once
// and a later success catches up, and neither the address nor the secret is ever logged.
// Portable: under Wine it goes through the Windows build's libcurl.
#include "app/chat.h"
#include "app/window_seam.h"
#include "app/chat_message.h"
#include "app/chat_sender.h"
#include "app/chat_store.h"
#include "app/private_store.h"
#include "app/registry.h"
#include "app/server_launch.h"
#include "app/remarks.h"
#include "app/server_table.h"
#include "app/desktop.h"
#include "common/program_folder.h"
#include "common/remark_store.h"
#include "support.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>
#include <QMessageAuthenticationCode>
#include <QUrlQuery>

#include <nlohmann/json.hpp>

#include <filesystem>

using json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

const QString TOKEN = QStringLiteral("robot-token-7f3a91");
const QString SECRET = QStringLiteral("SECtest-secret-c0ffee");

// Everything the program wrote to its log while a test ran.
QString logged;
void keep_log(QtMsgType, const QMessageLogContext &, const QString &message)
{
    logged += message + QLatin1Char('\n');
}

class Chat : public ::testing::Test {
protected:
    std::string top = make_temp_dir();
    std::string site = top + "/原型 演示";
    loopback_receiver receiver;
    std::vector<QString> tray;
    std::unique_ptr<QWidget> desktop_window;
    std::unique_ptr<remark_store> db;
    int port = 0;

    void SetUp() override
    {
        fs::create_directories(path_from_utf8(site));
        write_file(site + "/start.html", "<!doctype html><title>首页</title><div id=\"hero\">原型</div>");
        seam().files.database = QString::fromStdString(top + "/plorin.review");
        seam().files.chat_store = QString::fromStdString(top + "/plorin.chat");
        seam().files.private_store = QString::fromStdString(top + "/plorin.private");
        reload_chat_folders();
        reload_private_folders();
        seam().chat_minute = std::chrono::milliseconds(100);
        seam().chat_retry_waits = {std::chrono::milliseconds(100), std::chrono::milliseconds(100)};
        seam().chat_time_limit = std::chrono::seconds(5);
        seam().show_tray_message = [this](const QString &, const QString &text) { tray.push_back(text); };
        // What the designer is told goes through the program's desktop, which comes with a window.
        desktop_window = std::make_unique<QWidget>();
        new desktop_integration(desktop_window.get(), {});
        auto opened = remark_store::open(path_from_utf8(top) / "plorin.review");
        ASSERT_TRUE(std::holds_alternative<std::unique_ptr<remark_store>>(opened));
        db = std::move(std::get<std::unique_ptr<remark_store>>(opened));
        // Messages go for a folder whose server runs: its link is in them.
#ifdef _WIN32
        seam().worker_program = QStringLiteral(PLORIN_EXE);
#else
        seam().worker_program = QString::fromStdString(worker_executable());
#endif
        port = free_port();
        clear_table();
        table_row.push_back({port, QStringLiteral("192.0.2.10:8123"), QString::fromStdString(site), 0});
        table_worker.push_back(launch_server(QString::fromStdString(site), port));
        ASSERT_TRUE(wait_until([&] { return status_of(http_get(port, "/start.html")) == 200; }, 10000));
        logged.clear();
        qInstallMessageHandler(keep_log);
    }
    void TearDown() override
    {
        qInstallMessageHandler(nullptr);
        seam().show_tray_message = [](const QString &, const QString &) {};
        desktop_window.reset();
        end_all_servers();
        USED_PORT.clear();
        clear_table();
        db.reset();
        chat_folders().clear();
        // (On Windows the window's own connection to the database holds its file open until the next use.)
        std::error_code ignored;
        fs::remove_all(path_from_utf8(top), ignored);
    }

    std::string folder() const { return remark_folder_key(path_from_utf8(site)); }

    std::int64_t add(const std::string &page, const std::string &text, const std::string &author = "张三")
    {
        remark made;
        made.page = page;
        made.anchor = R"({"selector":"#a","fx":0.5,"fy":0.5,"px":1,"py":1,"vw":100,"vh":100})";
        made.author = author;
        made.text = text;
        made.created_ms = 1;
        return std::get<std::int64_t>(db->add_remark(folder(), made));
    }

    QString webhook(chat_kind kind) const
    {
        const QString base = QStringLiteral("http://127.0.0.1:%1").arg(receiver.port());
        switch (kind) {
        case chat_kind::wecom:
            return base + QStringLiteral("/cgi-bin/webhook/send?key=") + TOKEN;
        case chat_kind::dingtalk:
            return base + QStringLiteral("/robot/send?access_token=") + TOKEN;
        case chat_kind::feishu:
            return base + QStringLiteral("/open-apis/bot/v2/hook/") + TOKEN;
        }
        return {};
    }

    // Turns the folder's group chat on, as 发到群聊… does.
    void turn_on(chat_kind kind, bool signing)
    {
        chat_settings *settings = chat_settings_of(QString::fromStdString(site), true);
        settings->on = true;
        settings->target = {kind, webhook(kind), signing ? SECRET : QString(), false};
        settings->minutes = 1;
        settings->told_anything = false;
        ASSERT_TRUE(save_chat_folders());
        chat_settings_changed(0);
    }

    // Looks whether a message is due, and waits for what the receiver then gets (a moment only,
    // where nothing more is to come).
    std::vector<received_request> check_and_wait(std::size_t expected, int wait_ms = 8000)
    {
        check_chat_digests();
        wait_until([&] {
            QCoreApplication::processEvents();
            return receiver.requests().size() >= expected;
        }, wait_ms, 20);
        // Its answer handled on the window's thread.
        wait_until([] {
            QCoreApplication::processEvents();
            return false;
        }, 150, 20);
        return receiver.requests();
    }
};

QByteArray hmac_base64(const QByteArray &key, const QByteArray &message)
{
    return QMessageAuthenticationCode::hash(message, key, QCryptographicHash::Sha256).toBase64();
}

// What the digest's text holds, whatever the platform's shape.
std::string text_of(chat_kind kind, const json &body)
{
    if (kind == chat_kind::wecom)
        return body["markdown"]["content"].get<std::string>();
    if (kind == chat_kind::dingtalk)
        return body["markdown"]["text"].get<std::string>();
    std::string text = body["content"]["post"]["zh_cn"]["title"].get<std::string>() + "\n";
    for (const json &line : body["content"]["post"]["zh_cn"]["content"]) {
        for (const json &part : line)
            text += part.value("text", std::string()) + (part.contains("href") ? "(" + part["href"].get<std::string>() + ")" : "");
        text += "\n";
    }
    return text;
}

} // namespace

// Each platform's request as its documentation states it, one message for several remarks, and
// nothing while nothing happened.
TEST_F(Chat, EachPlatformGetsOneDigestAsItsDocumentationStates)
{
    const struct {
        chat_kind kind;
        bool signing;
        std::string path;
    } cases[] = {
        {chat_kind::wecom, false, "/cgi-bin/webhook/send?key=" + TOKEN.toStdString()},
        {chat_kind::dingtalk, true, "/robot/send?access_token=" + TOKEN.toStdString()},
        {chat_kind::feishu, true, "/open-apis/bot/v2/hook/" + TOKEN.toStdString()},
    };
    std::size_t sent = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(chat_kind_key(c.kind).toStdString());
        receiver.answer_with(200, c.kind == chat_kind::feishu ? R"({"code":0,"msg":"success","data":{}})" : R"({"errcode":0,"errmsg":"ok"})");
        const std::int64_t before = add("/%E9%A6%96%E9%A1%B5.html", "早就有的批注");
        turn_on(c.kind, c.signing);
        const std::int64_t since_ms = QDateTime::currentMSecsSinceEpoch();
        add("/%E9%A6%96%E9%A1%B5.html", "按钮颜色太浅了\n第二行不发");
        add("/cart.html", "**粗体** [链接](http://evil.example) @all <at user_id=\"all\"></at> #标题", "李四");
        db->add_reply(folder(), before, {0, "王五", author_kind::visitor, "同意", 2});
        db->set_state(folder(), before, remark_state::resolved);

        const std::vector<received_request> got = check_and_wait(sent + 1);
        ASSERT_EQ(got.size(), sent + 1) << "one message for everything that came in";
        const received_request &request = got.back();
        ++sent;
        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(request.header("Content-Type").substr(0, 16), "application/json");
        const json body = json::parse(request.body, nullptr, false);
        ASSERT_TRUE(body.is_object()) << request.body;
        const std::string path = request.target.substr(0, request.target.find("&timestamp"));
        EXPECT_EQ(path, c.path);
        if (c.kind == chat_kind::wecom) {
            EXPECT_EQ(body["msgtype"], "markdown");
            EXPECT_EQ(body.size(), 2u);
            EXPECT_LE(body["markdown"]["content"].get<std::string>().size(), 4096u);
        } else if (c.kind == chat_kind::dingtalk) {
            EXPECT_EQ(body["msgtype"], "markdown");
            EXPECT_TRUE(body["markdown"]["title"].is_string());
            EXPECT_EQ(body["at"]["isAtAll"], false) << "no mention unless the designer chose it";
            const QUrlQuery query(QUrl(QString::fromStdString(request.target)).query());
            const QByteArray timestamp = query.queryItemValue(QStringLiteral("timestamp")).toUtf8();
            EXPECT_NEAR(timestamp.toLongLong(), since_ms, 60000) << "milliseconds";
            const QByteArray sign = QByteArray::fromPercentEncoding(query.queryItemValue(QStringLiteral("sign"), QUrl::FullyEncoded).toUtf8());
            EXPECT_EQ(sign, hmac_base64(SECRET.toUtf8(), timestamp + "\n" + SECRET.toUtf8()));
        } else {
            EXPECT_EQ(body["msg_type"], "post");
            const QByteArray timestamp = QByteArray::fromStdString(body["timestamp"].get<std::string>());
            EXPECT_NEAR(timestamp.toLongLong(), since_ms / 1000, 60) << "seconds";
            EXPECT_EQ(QByteArray::fromStdString(body["sign"].get<std::string>()), hmac_base64(timestamp + "\n" + SECRET.toUtf8(), {}));
            EXPECT_LE(request.body.size(), std::size_t(20 * 1024));
        }
        const std::string text = text_of(c.kind, body);
        for (const char *part : {"张三", "按钮颜色太浅了", "李四", "王五", "同意", "已解决", "首页", "#plorin-remark="})
            EXPECT_NE(text.find(part), std::string::npos) << part << " in:\n" << text;
        EXPECT_EQ(text.find("第二行不发"), std::string::npos) << "the first line only";
        std::size_t new_remarks = 0;
        for (std::size_t at = text.find("📌"); at != std::string::npos; at = text.find("📌", at + 1))
            ++new_remarks;
        EXPECT_EQ(new_remarks, 2u) << "what came before it was turned on is not news";
        // A colleague's words are words: no markup, no link of theirs, no mention.
        for (const char *markup : {"**粗体**", "[链接](", "@all", "<at", "#标题"})
            EXPECT_EQ(text.find(markup), std::string::npos) << markup << " in:\n" << text;
        EXPECT_NE(text.find("＊＊粗体＊＊"), std::string::npos);
        EXPECT_EQ(text.find("key="), std::string::npos);

        // Nothing happened since: nothing goes, however often it looks.
        wait_until([] { return false; }, 250, 50);
        EXPECT_EQ(check_and_wait(sent + 1, 1000).size(), sent) << "nothing sent when idle";
        chat_settings_of(QString::fromStdString(site))->on = false;
    }
    EXPECT_TRUE(tray.empty());
}

// A private server's links are the plain ones: the group is not a guest list, and the message
// says to open them with one's own invitation. Past the platform's size, the rest is counted.
TEST_F(Chat, APrivateServersLinksCarryNoKeyAndALongDigestFitsItsPlatform)
{
    private_folder *invited = private_folder_of(QString::fromStdString(site), true);
    invited->on = true;
    invited->people.push_back({QStringLiteral("张三"), QStringLiteral("0123456789abcdef0123456789abcdef"), {}});
    receiver.answer_with(200, R"({"errcode":0,"errmsg":"ok"})");
    turn_on(chat_kind::wecom, false);
    for (int i = 0; i < 120; ++i)
        add("/page-" + std::to_string(i) + ".html", "第 " + std::to_string(i) + " 条批注，写得比较长，好让消息超过平台的大小限制");
    const std::vector<received_request> got = check_and_wait(1);
    ASSERT_EQ(got.size(), 1u);
    const std::string text = text_of(chat_kind::wecom, json::parse(got[0].body));
    EXPECT_LE(text.size(), 4096u);
    EXPECT_NE(text.find("还有 "), std::string::npos) << "the rest counted, with a link to see them all";
    EXPECT_NE(text.find("http://192.0.2.10:8123/"), std::string::npos);
    EXPECT_EQ(text.find("key="), std::string::npos) << "no key in a message to a group";
    EXPECT_EQ(text.find("0123456789abcdef"), std::string::npos);
    EXPECT_NE(text.find("邀请链接"), std::string::npos) << "it says to open it with one's own invitation";
}

// A platform's error is said once, in the platform's words; remarks wait, and the next message
// after the platform is back holds them all.
TEST_F(Chat, AnErrorIsSaidOnceAndALaterSuccessCatchesUp)
{
    receiver.answer_with(200, R"({"errcode":310000,"errmsg":"sign not match, more: [https://ding-doc.dingtalk.com/doc#/serverapi2/qf2nxq]"})");
    turn_on(chat_kind::dingtalk, true);
    add("/a.html", "第一条");
    ASSERT_EQ(check_and_wait(1).size(), 1u);
    EXPECT_TRUE(wait_until([&] {
        QCoreApplication::processEvents();
        return chat_tooltip(0).contains(QStringLiteral("sign not match"));
    }, 3000, 20)) << chat_tooltip(0).toStdString();
    EXPECT_TRUE(chat_tooltip(0).startsWith(QStringLiteral("⚠️ 群聊消息未发出：钉钉说“sign not match"))) << chat_tooltip(0).toStdString();
    EXPECT_TRUE(chat_tooltip(0).contains(QStringLiteral("（310000）")));
    // Tried again after a wait, with the same answer: said once.
    wait_until([] { return false; }, 150, 50);
    add("/b.html", "第二条");
    ASSERT_EQ(check_and_wait(2).size(), 2u);
    EXPECT_EQ(tray.size(), 1u);

    receiver.answer_with(200, R"({"errcode":0,"errmsg":"ok"})");
    wait_until([] { return false; }, 150, 50);
    const std::vector<received_request> got = check_and_wait(3);
    ASSERT_EQ(got.size(), 3u);
    const std::string text = text_of(chat_kind::dingtalk, json::parse(got[2].body));
    EXPECT_NE(text.find("第一条"), std::string::npos) << "caught up";
    EXPECT_NE(text.find("第二条"), std::string::npos);
    EXPECT_TRUE(wait_until([&] {
        QCoreApplication::processEvents();
        return !chat_tooltip(0).contains(QStringLiteral("⚠️"));
    }, 3000, 20));

    // The next holds only what is new, once the interval has passed.
    add("/c.html", "第三条");
    wait_until([] { return false; }, 250, 50);
    const std::vector<received_request> next = check_and_wait(4);
    ASSERT_EQ(next.size(), 4u);
    const std::string last = text_of(chat_kind::dingtalk, json::parse(next[3].body));
    EXPECT_NE(last.find("第三条"), std::string::npos);
    EXPECT_EQ(last.find("第一条"), std::string::npos);

    // Neither the address's token nor the secret was ever logged, nor kept in clear where others read.
    EXPECT_FALSE(logged.contains(TOKEN) || logged.contains(SECRET)) << logged.toStdString();
    for (const QString &said : tray)
        EXPECT_FALSE(said.contains(TOKEN) || said.contains(SECRET));
#ifndef _WIN32
    EXPECT_EQ(fs::status(path_from_utf8(top + "/plorin.review")).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
#else
    QByteArray kept;
    for (const char *name : {"/plorin.review", "/plorin.review-wal"}) {
        QFile file(QString::fromStdString(top + name));
        if (file.open(QIODevice::ReadOnly))
            kept += file.readAll();
    }
    ASSERT_FALSE(kept.isEmpty());
    EXPECT_FALSE(kept.contains(TOKEN.toUtf8()) || kept.contains(SECRET.toUtf8())) << "sealed for the user";
#endif
}

// Turned off, it stops at once: an answer under way changes nothing, and nothing more goes.
TEST_F(Chat, TurnedOffItStopsAtOnce)
{
    receiver.answer_with(200, R"({"code":0,"msg":"success"})");
    turn_on(chat_kind::feishu, false);
    add("/a.html", "一条");
    chat_settings_of(QString::fromStdString(site))->on = false;
    chat_settings_changed(0);
    EXPECT_EQ(check_and_wait(1, 1000).size(), 0u);
}

namespace {

// A colleague's remark reaches the group by itself: the worker says remarks changed, and the
// message goes without anyone looking; a remark within the N minutes waits for the next.
TEST_F(Chat, AColleaguesRemarkGoesToTheGroupWithoutAnyoneLooking)
{
    receiver.answer_with(200, R"({"errcode":0,"errmsg":"ok"})");
    turn_on(chat_kind::wecom, false);
    chat_settings_of(QString::fromStdString(site))->minutes = 5; // 500 ms here
    start_chat_digests();
    // As the worker says it once a colleague's remark is kept (its database is the program's own).
    const auto remark = [&](const std::string &text) {
        add("/start.html", text);
        Q_EMIT workers_say().remarks_changed(table_worker[0]);
    };
    const auto received = [&](std::size_t count, int wait_ms) {
        return wait_until([&] {
            QCoreApplication::processEvents();
            return receiver.requests().size() >= count;
        }, wait_ms, 20);
    };
    remark("第一条");
    ASSERT_TRUE(received(1, 8000)) << "no one called for it";
    remark("第二条");
    EXPECT_FALSE(received(2, 200)) << "within the N minutes it waits";
    ASSERT_TRUE(received(2, 8000)) << "and goes once they passed";
    const std::string text = text_of(chat_kind::wecom, json::parse(receiver.requests()[1].body));
    EXPECT_NE(text.find("第二条"), std::string::npos) << text;
    EXPECT_EQ(text.find("第一条"), std::string::npos) << text;
    EXPECT_FALSE(received(3, 1000)) << "nothing more while nothing happens";
}

} // namespace
