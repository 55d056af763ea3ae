// The worker registry against real worker processes on loopback ports.
#include "common/worker_protocol.h"
#include "app/registry.h"
#include "app/window_seam.h"
#include "support.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

namespace fs = std::filesystem;

namespace {

// 'R', 'S', 'Z'... from /proc; 0 once the process is gone altogether.
char process_state(qint64 pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string content((std::istreambuf_iterator<char>(stat)), {});
    const auto paren = content.rfind(')');
    return paren == std::string::npos || paren + 2 >= content.size() ? 0 : content[paren + 2];
}

bool process_gone(qint64 pid, int timeout_ms = 3000)
{
    return wait_until(
        [pid] {
            const char state = process_state(pid);
            return state == 0 || state == 'Z' || state == 'X';
        },
        timeout_ms);
}

class Registry : public ::testing::Test {
protected:
    std::string folder = make_temp_dir();

    void SetUp() override
    {
        seam().worker_program = QString::fromStdString(worker_executable());
        write_file(folder + "/start.html", "hello");
    }
    void TearDown() override
    {
        end_all_servers();
        USED_PORT.clear();
        fs::remove_all(folder);
    }
    QProcess *launch(int port)
    {
        return spawn_new_server({worker_job::plorin_server, QString::fromStdString(folder), port});
    }
};

TEST_F(Registry, LaunchesServesAndEndsOne)
{
    const int port = free_port();
    const QString key = QString::number(port);
    QProcess *worker = launch(port);
    EXPECT_EQ(SERVERS.value(key), worker);
    EXPECT_EQ(USED_PORT, std::vector<int>{port});
    EXPECT_FALSE(wait_until_serving(worker).has_value());
    EXPECT_TRUE(is_server_running(key));
    EXPECT_EQ(body_of(http_get(port, "/start.html")), "hello");

    end_server(key);
    ASSERT_TRUE(process_gone(worker->processId()));
    EXPECT_TRUE(port_stops_accepting(port));
    worker->waitForFinished(3000); // the window hears of it on its next turn of the event loop
    EXPECT_FALSE(is_server_running(key));
    EXPECT_EQ(SERVERS.value(key), worker); // the entry stays
    end_server(key);                      // already ended: no effect
    end_server("1");                      // never registered: no effect
    EXPECT_EQ(USED_PORT, std::vector<int>{port});
}

TEST_F(Registry, ASecondLaunchOnATakenPortFailsAndKeepsTheFirstReachable)
{
    const int port = free_port();
    const QString key = QString::number(port);
    QProcess *first = launch(port);
    ASSERT_FALSE(wait_until_serving(first).has_value());
    QProcess *second = launch(port);
    const std::optional<QString> reason = wait_until_serving(second);
    ASSERT_TRUE(reason.has_value());
    EXPECT_TRUE(says_port_is_taken(reason->toStdString())) << reason->toStdString();
    EXPECT_EQ(SERVERS.value(key), first);
    EXPECT_EQ(USED_PORT, (std::vector<int>{port, port}));

    end_server(key);
    ASSERT_TRUE(process_gone(first->processId()));
    EXPECT_TRUE(port_stops_accepting(port));
}

TEST_F(Registry, AWorkerThatEndsByItselfIsReportedWithItsReason)
{
    const int port = free_port();
    QProcess *worker = launch(port);
    ASSERT_FALSE(wait_until_serving(worker).has_value());
    bool told = false;
    QObject::connect(worker, &QProcess::finished, [&] { told = true; });
    ::kill(pid_t(worker->processId()), SIGKILL);
    EXPECT_TRUE(wait_until([&] { return told; }, 3000));
    EXPECT_FALSE(is_server_running(QString::number(port)));
    EXPECT_EQ(worker_end_reason(worker), QStringLiteral("服务进程意外终止"));
}

TEST_F(Registry, EndOfProgramEndsEveryWorkerIncludingReplacedOnes)
{
    std::vector<qint64> pids;
    const int shared_port = free_port();
    for (int port : {free_port(), free_port(), shared_port}) {
        QProcess *worker = launch(port);
        ASSERT_FALSE(wait_until_serving(worker).has_value());
        pids.push_back(worker->processId());
    }
    // A worker that the registry no longer reaches (its entry replaced) must still end with the program.
    SERVERS.remove(QString::number(shared_port));
    end_all_servers();
    for (qint64 pid : pids)
        EXPECT_EQ(process_state(pid), 0) << pid; // ended and reaped
    EXPECT_TRUE(SERVERS.isEmpty());
}

TEST_F(Registry, ALaunchThatCannotStartRegistersNothing)
{
    seam().worker_program = "/nonexistent/Plorin_Server";
    EXPECT_THROW(launch(free_port()), std::runtime_error);
    EXPECT_TRUE(SERVERS.isEmpty());
    EXPECT_TRUE(USED_PORT.empty());
}

TEST_F(Registry, AWorkerThatLogsThousandsOfRequestsKeepsServing)
{
    const int port = free_port();
    QProcess *worker = launch(port);
    ASSERT_FALSE(wait_until_serving(worker).has_value());
    // The window's event loop drains the request log while clients keep asking.
    std::atomic<int> served{0};
    std::atomic<bool> done{false};
    std::thread clients([&] {
        for (int i = 0; i < 3000; ++i) {
            if (status_of(http_get(port, "/start.html?" + std::string(200, 'q'))) == 200)
                ++served;
        }
        done = true;
    });
    // The clients' 3000 requests take a few seconds; the bound only keeps a hang from lasting.
    EXPECT_TRUE(wait_until([&] { return done.load(); }, 120000));
    clients.join();
    EXPECT_EQ(served, 3000);
    EXPECT_TRUE(is_server_running(QString::number(port)));
}

// Run as a separate process by the next test: launches one worker, says its pid, then waits to
// be killed.
TEST_F(Registry, DISABLED_HelperLaunchAndWait)
{
    QProcess *worker = launch(0);
    ASSERT_FALSE(wait_until_serving(worker).has_value());
    std::printf("worker pid %lld\n", static_cast<long long>(worker->processId()));
    std::fflush(stdout);
    wait_until([] { return false; }, 30000, 100);
}

TEST(RegistryParent, WorkersEndWhenTheWindowProcessIsKilled)
{
    child_process window = start_child(fs::read_symlink("/proc/self/exe").string(),
                                       {"--gtest_filter=Registry.DISABLED_HelperLaunchAndWait",
                                        "--gtest_also_run_disabled_tests"});
    ASSERT_TRUE(wait_for_output(window, "worker pid ", 10000)) << window.out << window.err;
    ASSERT_TRUE(wait_for_output(window, "\n", 1000));
    wait_for_output(window, "NEVER", 200);
    const auto at = window.out.find("worker pid ");
    const qint64 pid = std::atoll(window.out.c_str() + at + 11);
    ASSERT_GT(pid, 0);
    EXPECT_NE(process_state(pid), 0);
    kill_child(window); // SIGKILL: no clean-up of its own runs
    EXPECT_TRUE(process_gone(pid));
}

} // namespace
