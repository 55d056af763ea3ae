/*
 * Starts server workers as child processes, keeps the newest one for each port in a map, and
 * follows them through what they print. What is known about a worker lives in dynamic properties
 * on its QProcess: the output handlers write them, and the waiting, reason and activity functions
 * read them. A worker is spawned first and may then be waited for, in an event loop that lets the
 * handlers run. end_all_servers comes last, since it deletes the launched workers.
 */
#include "servers/registry.h"

#include "servers/http_worker.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTime>
#include <QTimer>
#include <QVariant>

#include <cstdio>
#include <stdexcept>

#ifdef __linux__
#include <csignal>
#include <sys/prctl.h>
#include <unistd.h>
#endif

#ifdef _WIN32
#include <windows.h>
#endif

// Keyed by the decimal port text. An absent port gives a null pointer, and a worker that has
// exited keeps its entry, so a lookup must check state() too.
QMap<QString, QProcess *> SERVERS;
// Gets one entry per successful launch, duplicates included; ending a server here takes nothing
// out.
std::vector<int> USED_PORT;
// When empty, the worker is this same executable, started again with a role flag.
QString WORKER_PROGRAM;

namespace {

// Every worker of this run, so that the end of the program reaches replaced ones too.
std::vector<QProcess *> LAUNCHED;

// What a worker wrote before it began serving is kept (bounded) to explain a failure.
constexpr qsizetype EARLY_OUTPUT_LIMIT = 8192;
const char *const SERVING_MARK = "serving at: ";

#ifdef _WIN32
// Workers belong to a job object that ends them when the window's process ends, however it ends.
HANDLE worker_job_object()
{
    // Made once, on first use, and deliberately not closed here: the system closes the handle when
    // this process goes, and closing the last handle is what ends the workers.
    static HANDLE job = [] {
        HANDLE handle = CreateJobObjectW(nullptr, nullptr);
        if (handle) {
            JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
            info.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
            SetInformationJobObject(handle, JobObjectExtendedLimitInformation, &info, sizeof info);
        }
        return handle;
    }();
    return job;
}
#endif

// Recognises the job by its function address; another function throws before a process is made.
const char *worker_role_flag(worker_job job)
{
    if (job == &plorin_server)
        return "--serve";
    throw std::runtime_error("unknown worker job");
}

void echo(FILE *to, const QByteArray &bytes)
{
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), to);
    std::fflush(to);
}

// Collects output only until the worker serves, and keeps the tail, because worker_end_reason
// quotes the last line. With 8000 bytes held and 500 new ones, the first 308 are dropped.
void keep_early(QProcess *worker, const char *name, const QByteArray &bytes)
{
    if (worker->property("serving").toBool())
        return;
    QByteArray kept = worker->property(name).toByteArray() + bytes;
    if (kept.size() > EARLY_OUTPUT_LIMIT)
        kept = kept.right(EARLY_OUTPUT_LIMIT);
    worker->setProperty(name, kept);
}

void on_output(QProcess *worker)
{
    const QByteArray bytes = worker->readAllStandardOutput();
    echo(stdout, bytes);
    keep_early(worker, "early_out", bytes);
    // The mark is sought in the collected bytes, not in this chunk, so it is found even when one
    // read ends in "serving a" and the next begins with "t: ".
    if (!worker->property("serving").toBool()
        && worker->property("early_out").toByteArray().contains(SERVING_MARK))
        worker->setProperty("serving", true);
}

// One request log line: `client - - [date] "METHOD target HTTP/1.1" status bytes`.
void count_request(QProcess *worker, const QByteArray &line)
{
    const qsizetype open_quote = line.indexOf('"');
    const qsizetype close_quote = line.lastIndexOf('"');
    if (open_quote < 0 || close_quote <= open_quote)
        return;
    // For `"GET /a.html HTTP/1.1" 200 512`, request[0] is GET, request[1] is /a.html and tail[0]
    // is 200.
    const QByteArray client = line.left(line.indexOf(' '));
    const QList<QByteArray> request = line.mid(open_quote + 1, close_quote - open_quote - 1).split(' ');
    const QList<QByteArray> tail = line.mid(close_quote + 1).trimmed().split(' ');
    if (request.size() < 2 || tail.isEmpty())
        return;
    worker->setProperty("requests", worker->property("requests").toLongLong() + 1);
    // All five values go in through one arg() call. With chained calls, a target such as "/a%20b"
    // would have its "%20" taken for a placeholder.
    worker->setProperty("last_request",
                        QStringLiteral("%1 来自 %2：%3 %4 → %5")
                            .arg(QTime::currentTime().toString(QStringLiteral("HH:mm:ss")),
                                 QString::fromUtf8(client), QString::fromUtf8(request[0]),
                                 QString::fromUtf8(request[1]), QString::fromUtf8(tail[0])));
}

void on_error_output(QProcess *worker)
{
    const QByteArray bytes = worker->readAllStandardError();
    echo(stderr, bytes);
    keep_early(worker, "early_err", bytes);
    if (!worker->property("serving").toBool())
        return;
    // Once serving, what the worker writes there is its request log.
    QByteArray pending = worker->property("log_partial").toByteArray() + bytes;
    // A read may stop in the middle of a line: "A\nB\nC" counts A and B, and C waits in
    // log_partial for its remainder.
    qsizetype start = 0;
    for (qsizetype end; (end = pending.indexOf('\n', start)) >= 0; start = end + 1)
        count_request(worker, pending.mid(start, end - start));
    pending.remove(0, start);
    // An unfinished line beyond the limit is dropped, so output without newlines cannot pile up
    // between reads.
    worker->setProperty("log_partial", pending.size() > EARLY_OUTPUT_LIMIT ? QByteArray() : pending);
}

void on_finished(QProcess *worker)
{
    // A worker that never served (its port was taken) must not hide the one that holds the port.
    const QString port_text = worker->property("port_text").toString();
    // The earlier worker gets the port back only if it still runs and this one is still the port's
    // entry, so a newer replacement stays in place.
    auto *previous = qobject_cast<QProcess *>(worker->property("replaced").value<QObject *>());
    if (!worker->property("serving").toBool() && SERVERS.value(port_text) == worker && previous
        && previous->state() != QProcess::NotRunning)
        SERVERS.insert(port_text, previous);
}

} // namespace

// Blocks until the system has launched the process and only then records it, so a failed start
// throws and leaves the map and both lists as they were. The returned worker belongs to LAUNCHED,
// and callers must not delete it. Launched does not mean serving; wait_until_serving looks into
// that.
QProcess *spawn_new_server(worker_job job, const QString &folder, int port)
{
    const QString role = QString::fromLatin1(worker_role_flag(job));
    auto *worker = new QProcess;
    worker->setProgram(WORKER_PROGRAM.isEmpty() ? QCoreApplication::applicationFilePath()
                                                : WORKER_PROGRAM);
    worker->setArguments({role, folder, QString::number(port)});
#ifdef __linux__
    // The kernel ends the worker when the window's process dies, even by SIGKILL. The signal is
    // tied to the thread that forks, so workers are launched from the main thread only.
    const pid_t parent = getpid();
    // Runs in the child between fork and exec. Had the parent died before prctl took effect, no
    // signal would ever come, so a changed parent id ends the child at once.
    worker->setChildProcessModifier([parent] {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent)
            _exit(1);
    });
#endif
    // Connected before start(), so the worker's first output cannot come ahead of its handlers.
    QObject::connect(worker, &QProcess::readyReadStandardOutput, [worker] { on_output(worker); });
    QObject::connect(worker, &QProcess::readyReadStandardError, [worker] { on_error_output(worker); });
    QObject::connect(worker, &QProcess::finished, [worker] { on_finished(worker); });
    worker->start();
    if (!worker->waitForStarted()) {
        const QString reason = worker->errorString();
        delete worker;
        throw std::runtime_error(reason.toStdString());
    }
#ifdef _WIN32
    if (HANDLE job_object = worker_job_object()) {
        HANDLE process = OpenProcess(PROCESS_SET_QUOTA | PROCESS_TERMINATE, FALSE,
                                     DWORD(worker->processId()));
        if (process) {
            AssignProcessToJobObject(job_object, process);
            CloseHandle(process);
        }
    }
#endif
    const QString port_text = QString::number(port);
    worker->setProperty("port_text", port_text);
    // Must be read before the insert below overwrites the entry; it is null when the port had no
    // worker.
    worker->setProperty("replaced", QVariant::fromValue<QObject *>(SERVERS.value(port_text)));
    LAUNCHED.push_back(worker);
    SERVERS.insert(port_text, worker);
    USED_PORT.push_back(port);
    return worker;
}

// Gives a reason only when the worker ended without serving. An empty result means it serves or is
// still starting when the time ran out, so it is no proof of serving.
std::optional<QString> wait_until_serving(QProcess *worker, int timeout_ms)
{
    if (!worker->property("serving").toBool() && worker->state() != QProcess::NotRunning) {
        QEventLoop loop;
        QTimer::singleShot(timeout_ms, &loop, &QEventLoop::quit);
        QObject::connect(worker, &QProcess::finished, &loop, &QEventLoop::quit);
        // Qt calls slots in the order they were connected, so on_output has already updated
        // "serving" when this runs. With the loop as context, the connection ends together with
        // it.
        QObject::connect(worker, &QProcess::readyReadStandardOutput, &loop, [&loop, worker] {
            if (worker->property("serving").toBool())
                loop.quit();
        });
        // Clicks wait until the command is done, as they do while a message box is open.
        loop.exec(QEventLoop::ExcludeUserInputEvents);
    }
    if (worker->state() == QProcess::NotRunning && !worker->property("serving").toBool())
        return worker_end_reason(worker);
    return std::nullopt;
}

// Tries the causes from the most to the least telling, and gives an empty text while the worker
// runs. The window's own kill is tested before the crash case, because a killed process also
// reports a crash exit.
QString worker_end_reason(QProcess *worker)
{
    if (worker->state() != QProcess::NotRunning)
        return {};
    if (worker->property("ended_by_window").toBool())
        return QStringLiteral("服务已关闭");
    const QString said = QString::fromUtf8(worker->property("early_err").toByteArray()).trimmed();
    if (!worker->property("serving").toBool() && !said.isEmpty())
        return said.split(u'\n').last().trimmed();
    if (worker->error() == QProcess::FailedToStart)
        return worker->errorString();
    if (worker->exitStatus() == QProcess::CrashExit)
        return QStringLiteral("服务进程意外终止");
    return QStringLiteral("服务进程已退出，退出码 %1").arg(worker->exitCode());
}

QString worker_activity(QProcess *worker)
{
    const qlonglong requests = worker->property("requests").toLongLong();
    if (requests == 0)
        return QStringLiteral("还没有人访问");
    return QStringLiteral("已访问 %1 次；最近一次：%2").arg(requests).arg(worker->property("last_request").toString());
}

bool is_server_running(const QString &port_text)
{
    const QProcess *worker = SERVERS.value(port_text);
    return worker && worker->state() != QProcess::NotRunning;
}

// Does not wait for the exit. The flag is set before kill(), so that a listener to the finished
// signal already sees an intended end.
void end_server(const QString &port_text)
{
    QProcess *worker = SERVERS.value(port_text);
    if (!worker || worker->state() == QProcess::NotRunning)
        return;
    worker->setProperty("ended_by_window", true);
    worker->kill();
}

void end_all_servers()
{
    // The program is ending: no more reports of ended workers, and no entry left to a deleted one.
    SERVERS.clear();
    // All are killed before the first is waited for, so they end side by side. Disconnecting comes
    // first because waitForFinished can emit finished, and the handlers must not run during the
    // teardown.
    for (QProcess *worker : LAUNCHED) {
        worker->disconnect();
        if (worker->state() != QProcess::NotRunning) {
            worker->setProperty("ended_by_window", true);
            worker->kill();
        }
    }
    for (QProcess *worker : LAUNCHED) {
        worker->waitForFinished(3000); // reaps it; a killed process goes at once
        delete worker;
    }
    LAUNCHED.clear();
}
