// What only the Windows build has: containment by final paths, the job object that ends workers
// with the window's process, and the server-list file in a Chinese code page. Run under Wine.
#include "app/translations.h"
#include "app/window_seam.h"
#include "app/windows_firewall.h"
#include "app/private_store.h"
#include "common/secure_random.h"
#include "common/server_list_file.h"
#include "worker/below_root.h"
#include "worker/http_worker.h"
#include "worker/page_additions.h"
#include "app/registry.h"
#include "app/autostart.h"
#include "app/remarks.h"
#include "app/server_table.h"
#include "support.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>

#include <QEventLoop>
#include <QTimer>

#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>

#include <windows.h>
#include <shellapi.h>

namespace fs = std::filesystem;

namespace {

struct within_case {
    const wchar_t *root;
    const wchar_t *path;
    bool within;
};

void PrintTo(const within_case &c, std::ostream *os)
{
    *os << fs::path(c.root).string() << " | " << fs::path(c.path).string();
}

class FinalPath : public ::testing::TestWithParam<within_case> {};

TEST_P(FinalPath, IsWithinTheRootOnlyBelowItOrAtIt)
{
    EXPECT_EQ(final_path_is_within(GetParam().root, GetParam().path), GetParam().within);
}

INSTANTIATE_TEST_SUITE_P(Paths, FinalPath, ::testing::Values(
    within_case{LR"(\\?\C:\site)", LR"(\\?\C:\site)", true},
    within_case{LR"(\\?\C:\site)", LR"(\\?\C:\site\start.html)", true},
    within_case{LR"(\\?\C:\site)", LR"(\\?\c:\SITE\中文\页.html)", true},
    within_case{LR"(\\?\C:\site\)", LR"(\\?\C:\site\a)", true},
    within_case{LR"(\\?\C:\)", LR"(\\?\C:\anything)", true},
    within_case{LR"(\\?\C:\site)", LR"(\\?\C:\site2\start.html)", false},
    within_case{LR"(\\?\C:\site)", LR"(\\?\C:\sit)", false},
    within_case{LR"(\\?\C:\site)", LR"(\\?\D:\site\start.html)", false},
    within_case{LR"(\\?\C:\site)", LR"(\\?\UNC\host\share\site\a)", false}),
    [](const auto &info) { return "case" + std::to_string(info.index); });

// The code page that Wine takes from LANG=zh_CN.UTF-8, as on Chinese Windows.
bool chinese_code_page()
{
    return GetACP() == 936;
}

TEST(ChineseCodePage, TheServerListFileIsWrittenAndReadInGbk)
{
    ASSERT_TRUE(chinese_code_page()) << "the tests run with LANG=zh_CN.UTF-8 and its locale generated; code page is " << GetACP();
    const std::string folder = make_temp_dir();
    const QString path = QString::fromStdString(folder) + "/plorin.cache";
    const std::vector<server_row> rows{{8080, "192.168.1.20:8080", QStringLiteral("D:/原型/商城"), 8080}};
    ASSERT_EQ(cached(rows, path), "ready");
    // 原型 and 商城 in GBK.
    EXPECT_EQ(read_file(path.toStdString()),
              "[[8080, '192.168.1.20:8080', 'D:/\xd4\xad\xd0\xcd/\xc9\xcc\xb3\xc7', 8080]]");
    EXPECT_EQ(read_server_list_file(path), rows);
    fs::remove_all(fs::u8path(folder));
}

TEST(ChineseCodePage, AnEmojiIsRefusedAndTheEarlierFileStays)
{
    ASSERT_TRUE(chinese_code_page()) << "code page is " << GetACP();
    const std::string folder = make_temp_dir();
    const QString path = QString::fromStdString(folder) + "/plorin.cache";
    const std::string earlier = "[[1, 'old', 'old', 1]]";
    write_file(path.toStdString(), earlier);
    const QString result = cached({{8080, "a:8080", QStringLiteral("D:/原型💣"), 8080}}, path);
    EXPECT_TRUE(result.startsWith("error:")) << result.toStdString();
    EXPECT_EQ(read_file(path.toStdString()), earlier);
    fs::remove_all(fs::u8path(folder));
}

// Failure reasons reach the window as UTF-8 lines ending in a plain line feed, whatever the code
// page of the system.
TEST(ChineseCodePage, AWorkerThatCannotStartSaysWhyInUtf8)
{
    ASSERT_TRUE(chinese_code_page()) << "code page is " << GetACP();
    const std::string missing = make_temp_dir() + "/不存在";
    QProcess worker;
    worker.start(QStringLiteral(PLORIN_EXE), {QStringLiteral("--serve"), QString::fromStdString(missing), QStringLiteral("0")});
    ASSERT_TRUE(worker.waitForFinished(20000));
    const QByteArray said = worker.readAllStandardError();
    EXPECT_NE(worker.exitCode(), 0);
    EXPECT_TRUE(said.startsWith(QByteArray("cannot enter folder ") + missing.c_str() + ": ")) << said.toStdString();
    EXPECT_TRUE(said.endsWith("\n") && !said.endsWith("\r\n")) << said.toStdString();
    EXPECT_EQ(QString::fromUtf8(said).toUtf8(), said) << "not UTF-8: " << said.toStdString();
    EXPECT_TRUE(worker.readAllStandardOutput().isEmpty());
}

// The Windows program carries Qt's Chinese texts within itself: there is no folder of them beside it.
TEST(QtTexts, AreBuiltIntoTheProgram)
{
    install_qt_translations(*QCoreApplication::instance());
    EXPECT_EQ(QCoreApplication::translate("QPlatformTheme", "Cancel"), QStringLiteral("取消"));
}

TEST(ProgramFile, CarriesItsIconForExplorer)
{
    const std::wstring program = fs::path(PLORIN_EXE).make_preferred().wstring();
    EXPECT_GT(ExtractIconExW(program.c_str(), -1, nullptr, nullptr, 0), 0u);
}

// Run as a separate process by the next test: launches one worker, says its pid, then waits to be
// ended from outside.
TEST(JobObject, DISABLED_HelperLaunchAndWait)
{
    seam().worker_program = QStringLiteral(PLORIN_EXE);
    const std::string folder = make_temp_dir();
    QProcess *worker = spawn_new_server({worker_job::plorin_server, QString::fromStdString(folder), 0});
    ASSERT_FALSE(wait_until_serving(worker, 20000).has_value());
    std::printf("worker pid %lld\n", static_cast<long long>(worker->processId()));
    std::fflush(stdout);
    wait_until([] { return false; }, 60000, 100);
}

TEST(JobObject, WorkersEndWhenTheWindowProcessIsTerminated)
{
    QProcess window;
    window.start(QCoreApplication::applicationFilePath(),
                 {QStringLiteral("--gtest_filter=JobObject.DISABLED_HelperLaunchAndWait"),
                  QStringLiteral("--gtest_also_run_disabled_tests")});
    QByteArray said;
    QElapsedTimer timer;
    timer.start();
    // The helper echoes what its worker says too, which may come right after the pid's line.
    const auto pid_line = [&] {
        const qsizetype at = said.indexOf("worker pid ");
        const qsizetype end = at < 0 ? -1 : said.indexOf('\n', at);
        return end < 0 ? QByteArray() : said.mid(at + 11, end - at - 11);
    };
    while (pid_line().isEmpty()) {
        ASSERT_LT(timer.elapsed(), 30000) << said.toStdString();
        window.waitForReadyRead(200);
        said += window.readAllStandardOutput();
    }
    const DWORD pid = DWORD(pid_line().trimmed().toULong());
    ASSERT_GT(pid, 0u);
    HANDLE worker = OpenProcess(SYNCHRONIZE, FALSE, pid);
    ASSERT_NE(worker, nullptr);
    EXPECT_EQ(WaitForSingleObject(worker, 0), DWORD(WAIT_TIMEOUT)) << "the worker runs";
    window.kill(); // TerminateProcess: nothing of the window's own runs
    window.waitForFinished(10000);
    EXPECT_EQ(WaitForSingleObject(worker, 10000), DWORD(WAIT_OBJECT_0)) << "the worker outlived the window";
    CloseHandle(worker);
}

// The window turns live reload on through the worker's standard input, a Windows pipe here, and
// the worker hears of the folder's changes from ReadDirectoryChangesW.
TEST(LiveReload, TheWindowTurnsItOnAndAChangedFileReloadsThePage)
{
    seam().worker_program = QStringLiteral(PLORIN_EXE);
    const std::string folder = make_temp_dir();
    const std::string page = "<html><body><h1>\xe5\x8e\x9f\xe5\x9e\x8b</h1></body></html>\n";
    write_file(folder + "/start.html", page);
    const int port = free_port();
    QProcess *worker = spawn_new_server({worker_job::plorin_server, QString::fromStdString(folder), port});
    ASSERT_FALSE(wait_until_serving(worker, 20000).has_value());
    const std::string get = "GET /start.html HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    {
        loopback_client plain(port, get);
        plain.read({}, 3000);
        EXPECT_TRUE(plain.received.ends_with("\r\n\r\n" + page)) << plain.received;
    }

    tell_option(worker, folder_option::live_reload, true);
    EXPECT_TRUE(option_on(worker, folder_option::live_reload));
    const std::string with_script = *with_additions(page, LIVE_RELOAD_ADDITION);
    ASSERT_TRUE(wait_until(
        [&] {
            loopback_client live(port, get);
            live.read({}, 3000);
            return live.received.ends_with("\r\n\r\n" + with_script);
        },
        10000, 100));

    loopback_client stream(port, "GET /.plorin/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    ASSERT_TRUE(stream.read("retry: ", 5000)) << stream.received;
    // The worker watches the folder a moment after it says so in pages: a file written and told
    // shows that it does.
    int probes = 0;
    ASSERT_TRUE(wait_until([&] {
        write_file(folder + "/probe.html", page + std::to_string(++probes));
        return stream.read("\"/probe.html\"", 3000);
    }, 20000, 0)) << stream.received;
    for (int i = 0; i < 50; ++i)
        write_file(folder + "/page" + std::to_string(i) + ".html", page);
    // ReadDirectoryChangesW names what changed, as inotify does: a page reloads only for what it loaded.
    EXPECT_TRUE(stream.read("\"/page49.html\"", 10000)) << stream.received;
    EXPECT_NE(stream.received.find("event: reload\ndata: {\"paths\":[\"/page0.html\""), std::string::npos) << stream.received;

    tell_option(worker, folder_option::live_reload, false);
    EXPECT_FALSE(option_on(worker, folder_option::live_reload));
    QCoreApplication::processEvents(QEventLoop::AllEvents, 100);
    EXPECT_TRUE(stream.read("event: stop\ndata: 1\n\n", 10000)) << stream.received;
    end_all_servers();
    fs::remove_all(fs::u8path(folder));
}

// A private server driven as the window drives it, through the worker's standard input (a Windows
// pipe here): started closed, people invited, a key withdrawn, private off and on again.
TEST(PrivateServer, TheWindowInvitesAndWithdrawsThroughTheWorkersInput)
{
    seam().worker_program = QStringLiteral(PLORIN_EXE);
    const std::string folder = make_temp_dir();
    write_file(folder + "/start.html", "page");
    const int port = free_port();
    folder_option_set closed{};
    option_in(closed, folder_option::only_invited) = true;
    QProcess *worker = spawn_new_server({worker_job::plorin_server, QString::fromStdString(folder), port, closed});
    ASSERT_FALSE(wait_until_serving(worker, 20000).has_value());
    EXPECT_FALSE(worker->arguments().join(' ').contains(QStringLiteral("key"))) << "no key on the command line";
    const auto status = [port](const std::string &target) {
        loopback_client client(port, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
        client.read({}, 3000);
        return status_of(client.received);
    };
    // Each refused try counts towards slowing the address down (20 a minute): a try a second, the
    // window's events running in between.
    const auto status_becomes = [&](const std::string &target, int expected) {
        int now = 0;
        for (int tries = 0; tries < 10 && (now = status(target)) != expected; ++tries) {
            QEventLoop pause;
            QTimer::singleShot(1000, &pause, &QEventLoop::quit);
            pause.exec();
        }
        return now;
    };
    EXPECT_EQ(status("/start.html"), 403) << "closed from its first request";
    const std::string zhang(32, 'z'), li(32, 'l');
    invite(worker, QString::fromStdString(zhang), QStringLiteral("张三"));
    invite(worker, QString::fromStdString(li), QStringLiteral("李四"));
    EXPECT_EQ(status_becomes("/start.html?key=" + zhang, 200), 200);
    withdraw(worker, QString::fromStdString(zhang));
    int withdrawn = 200;
    wait_until([&] { return (withdrawn = status("/start.html?key=" + zhang)) != 200; }, 10000, 100);
    EXPECT_EQ(withdrawn, 403);
    EXPECT_EQ(status("/start.html?key=" + li), 200);
    tell_option(worker, folder_option::only_invited, false);
    EXPECT_TRUE(wait_until([&] { return status("/start.html") == 200; }, 10000, 100));
    end_all_servers();
    fs::remove_all(fs::u8path(folder));
}

// Review on Windows: a program in a Chinese folder keeps its remarks there, and its window and its
// worker name the folder alike, so that what a colleague writes on a page is what the window lists
// and answers; the answer reaches the open pages through the worker's input, a Windows pipe here.
TEST(Review, TheWindowAndTheWorkerShareRemarksInAChineseProgramFolder)
{
    const std::string top = make_temp_dir();
    const std::string app = top + "/\xe7\xa8\x8b\xe5\xba\x8f", site = top + "/\xe5\x8e\x9f\xe5\x9e\x8b"; // 程序, 原型
    fs::create_directories(fs::u8path(app));
    fs::create_directories(fs::u8path(site));
    write_file(site + "/start.html", "<html><body>page</body></html>");
    fs::copy_file(fs::u8path(PLORIN_EXE), fs::u8path(app + "/Plorin_Server.exe"));
    seam().worker_program = QString::fromStdString(app + "/Plorin_Server.exe");
    seam().files.database = QString::fromStdString(app + "/plorin.review");
    const int port = free_port();
    folder_option_set collecting{};
    option_in(collecting, folder_option::collect_remarks) = true;
    QProcess *worker = spawn_new_server({worker_job::plorin_server, QString::fromStdString(site), port, collecting});
    ASSERT_FALSE(wait_until_serving(worker, 20000).has_value());
    add_table_row({port, QStringLiteral("127.0.0.1:%1").arg(port), QString::fromStdString(site), port}, worker);

    loopback_client stream(port, "GET /.plorin/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    ASSERT_TRUE(stream.read("retry: ", 10000)) << stream.received;
    const std::string body = "{\"page\":\"/start.html\",\"text\":\"\xe9\xa2\x9c\xe8\x89\xb2\",\"name\":\"\xe5\xbc\xa0\xe4\xb8\x89\","
                             "\"anchor\":{\"selector\":null,\"fx\":0,\"fy\":0,\"px\":1,\"py\":2,\"vw\":800,\"vh\":600}}";
    loopback_client post(port, "POST /.plorin/remarks HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                               "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
    post.read({}, 10000);
    ASSERT_EQ(status_of(post.received), 201) << post.received;
    EXPECT_TRUE(fs::exists(fs::u8path(app + "/plorin.review"))) << "kept in the program's own folder";

    EXPECT_EQ(open_remark_count(0), std::optional<long long>(1));
    folder_remarks found = remarks_of_row(0);
    ASSERT_EQ(found.remarks.size(), 1u) << found.failure.toStdString();
    EXPECT_EQ(found.remarks[0].text, "\xe9\xa2\x9c\xe8\x89\xb2");
    EXPECT_EQ(reply_as_designer(0, found.remarks[0].id, QStringLiteral("已改")), QString());
    EXPECT_TRUE(stream.read("event: remarks\ndata: *\n\n", 10000)) << stream.received;
    EXPECT_EQ(remarks_of_row(0).remarks[0].replies.size(), 1u);

    end_all_servers();
    clear_table();
    seam().files.database.clear();
    std::error_code ignored; // the window's connection to the database may hold it a while longer
    fs::remove_all(fs::u8path(top), ignored);
}

// Start with the system: a value under the user's Run key that names the program quoted (its
// folder has blanks and Chinese), read back as the system's own reg.exe reads it (under Wine,
// `wine reg query`); turning it off removes that value and only it.
TEST(StartWithTheSystem, TheRunValueNamesTheProgramQuotedAndGoesWhenTurnedOff)
{
    const QString run_key = QStringLiteral("HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run");
    const auto query = [&](const QString &value) {
        QProcess reg;
        reg.start(QStringLiteral("reg"), {QStringLiteral("query"), run_key, QStringLiteral("/v"), value});
        reg.waitForFinished(30000);
        return std::make_pair(reg.exitCode(), QString::fromLocal8Bit(reg.readAllStandardOutput()));
    };
    QProcess other;
    other.start(QStringLiteral("reg"), {QStringLiteral("add"), run_key, QStringLiteral("/v"), QStringLiteral("Another Program"),
                                        QStringLiteral("/d"), QStringLiteral("C:\\other.exe"), QStringLiteral("/f")});
    other.waitForFinished(30000);

    seam().autostart_program = QStringLiteral("C:/\u7a0b\u5e8f \u76ee\u5f55/Plorin_Server.exe"); // 程序 目录
    ASSERT_EQ(set_autostart(true), QString());
    const QString expected = QStringLiteral("\"C:\\\u7a0b\u5e8f \u76ee\u5f55\\Plorin_Server.exe\" --minimized");
    EXPECT_EQ(autostart_command(), expected);
    EXPECT_EQ(autostart_entry(), expected);
    const auto [found, listed] = query(QStringLiteral("Plorin Server"));
    EXPECT_EQ(found, 0) << listed.toStdString();
    EXPECT_TRUE(listed.contains(QStringLiteral("Plorin_Server.exe\" --minimized"))) << listed.toStdString();

    ASSERT_EQ(set_autostart(false), QString());
    EXPECT_FALSE(autostart_entry().has_value());
    EXPECT_NE(query(QStringLiteral("Plorin Server")).first, 0) << "gone";
    EXPECT_EQ(query(QStringLiteral("Another Program")).first, 0) << "and nothing else";
    QProcess tidy;
    tidy.start(QStringLiteral("reg"), {QStringLiteral("delete"), run_key, QStringLiteral("/v"), QStringLiteral("Another Program"), QStringLiteral("/f")});
    tidy.waitForFinished(30000);
    seam().autostart_program.clear();
}

// The invited people are kept with each key protected for this user (DPAPI): not in clear in the
// database, and read back whole.
TEST(PrivateStore, KeysAreProtectedForTheUserAndReadBack)
{
    const std::string folder = make_temp_dir();
    seam().files.private_store = QString::fromStdString(folder + "/plorin.private");
    seam().files.database = QString::fromStdString(folder + "/plorin.review");
    reload_private_folders();
    private_folder *entry = private_folder_of(QStringLiteral("C:\\原型"), true);
    entry->on = true;
    const QString key = QString::fromStdString(new_link_key());
    entry->people.push_back({QStringLiteral("张三"), key, QDateTime::currentDateTimeUtc()});
    ASSERT_TRUE(save_private_folders());
    for (const char *file : {"/plorin.review", "/plorin.review-wal"})
        if (fs::exists(fs::u8path(folder + file)))
            EXPECT_EQ(read_file(folder + file).find(key.toStdString()), std::string::npos) << file;
    reload_private_folders();
    ASSERT_NE(private_folder_of(QStringLiteral("C:\\原型")), nullptr);
    ASSERT_EQ(private_folder_of(QStringLiteral("C:\\原型"))->people.size(), 1u);
    EXPECT_EQ(private_folder_of(QStringLiteral("C:\\原型"))->people[0].key, key);
    EXPECT_TRUE(private_folder_of(QStringLiteral("C:\\原型"))->on);
    seam().files.private_store.clear();
    seam().files.database.clear();
    std::error_code ignored; // the window's connection to the database may hold it a while longer
    fs::remove_all(fs::u8path(folder), ignored);
}

} // namespace

// The firewall's own interface, as far as the system implements it. Wine 8 makes the policy
// object and hands out its rules, but implements neither the current profiles nor the listing of
// rules: there the answer is that it cannot be read, and the window says it does not know.
TEST(WindowsFirewall, IsAskedThroughItsOwnInterface)
{
    EXPECT_TRUE(this_program_path().endsWith(QStringLiteral("test_windows.exe"), Qt::CaseInsensitive))
        << this_program_path().toStdString();
    const std::optional<firewall_facts> facts = read_windows_firewall();
    if (!facts) {
        std::cout << "the firewall cannot be read here" << std::endl;
        return;
    }
    EXPECT_NE(facts->active_profiles, 0);
    const firewall_verdict verdict = decide_firewall(*facts, this_program_path(), 8080);
    std::cout << "answer " << int(verdict.is) << ": " << verdict.reason.toStdString() << std::endl;
}
