#include "app/registry.h"

#include "app/window_seam.h"
#include "app/settings.h"
#include "app/shown_text.h"
#include "common/server_row.h"
#include "common/worker_protocol.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QEventLoop>
#include <QTime>
#include <QTimer>

#include <cstdio>
#include <map>
#include <utility>
#include <stdexcept>

#ifdef __linux__
#include <csignal>
#include <sys/prctl.h>
#include <unistd.h>
#endif

#ifdef _WIN32
#include <windows.h>
#endif

worker_events &workers_say()
{
    static worker_events events;
    return events;
}

QMap<QString, QProcess *> SERVERS;
std::vector<int> USED_PORT;
namespace {

// What the window keeps of one worker beside its process.
struct worker_record {
    QString port_text;
    // The entry this worker replaced in SERVERS, put back if this one never serves.
    QProcess *replaced = nullptr;
    // It wrote its "serving at: " line.
    bool serving = false;
    bool ended_by_window = false;
    // What it wrote before it began serving (bounded), to explain a failure.
    QByteArray early_out;
    QByteArray early_err;
    // Its request log: the count, the last request in the window's words, a line not yet whole.
    qlonglong requests = 0;
    QString last_request;
    QByteArray log_partial;
    // Its folder's options as it was last told them.
    folder_option_set told{};
    // What it says on standard output once serving, a line not yet whole; the folder's version.
    QByteArray out_partial;
    std::optional<qint64> export_time;
    // Pages that invited people loaded, not yet taken.
    std::vector<page_visit> page_visits;
};

// Every worker of this run with its record, so that the end of the program reaches replaced ones
// too.
std::map<QProcess *, worker_record> launched_workers;

// What a worker wrote before it began serving is kept (bounded) to explain a failure.
constexpr qsizetype EARLY_OUTPUT_LIMIT = 8192;

#ifdef _WIN32
// Workers belong to a job object that ends them when the window's process ends, however it ends.
HANDLE worker_job_object()
{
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

// The record of a worker of this run; a process that is not one reads as a blank record.
worker_record &record_of(QProcess *worker)
{
    const auto found = launched_workers.find(worker);
    if (found != launched_workers.end())
        return found->second;
    static worker_record blank;
    blank = {};
    return blank;
}

void echo(FILE *to, const QByteArray &bytes)
{
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), to);
    std::fflush(to);
}

void keep_early(const worker_record &record, QByteArray &kept, const QByteArray &bytes)
{
    if (record.serving)
        return;
    kept += bytes;
    if (kept.size() > EARLY_OUTPUT_LIMIT)
        kept = kept.right(EARLY_OUTPUT_LIMIT);
}

// Hands each whole line of `partial` + `bytes` to `take`, and keeps what is not yet a line
// (bounded) in `partial`.
template <typename Take> void take_lines(QByteArray &partial, const QByteArray &bytes, Take take)
{
    QByteArray pending = partial + bytes;
    qsizetype start = 0;
    for (qsizetype end; (end = pending.indexOf('\n', start)) >= 0; start = end + 1)
        take(pending.mid(start, end - start));
    pending.remove(0, start);
    partial = pending.size() > EARLY_OUTPUT_LIMIT ? QByteArray() : pending;
}

QByteArrayView view_of(std::string_view text)
{
    return QByteArrayView(text.data(), qsizetype(text.size()));
}

// The number after `mark` on a line that begins with it.
std::optional<qint64> number_after(const QByteArray &line, std::string_view mark)
{
    if (!line.startsWith(view_of(mark)))
        return std::nullopt;
    bool ok = false;
    const qint64 number = line.mid(qsizetype(mark.size())).trimmed().toLongLong(&ok);
    return ok ? std::optional<qint64>(number) : std::nullopt;
}

// A line of the worker's answers, turned into what the window hears.
void take_answer(QProcess *worker, worker_record &record, const QByteArray &line)
{
    if (line == view_of(REMARKS_CHANGED_ANSWER)) {
        Q_EMIT workers_say().remarks_changed(worker);
    } else if (const std::optional<qint64> id = number_after(line, VERSION_KEPT_ANSWER)) {
        Q_EMIT workers_say().version_kept(worker, *id);
    } else if (const std::optional<qint64> seconds = number_after(line, EXPORT_TIME_ANSWER)) {
        record.export_time = *seconds;
        Q_EMIT workers_say().export_made(worker, *seconds);
    } else if (line.startsWith(view_of(HOST_REFUSED_ANSWER))) {
        // The worker let through only names a computer can have; shown as text all the same.
        const QString name = QString::fromUtf8(line.mid(qsizetype(HOST_REFUSED_ANSWER.size()))).trimmed().left(253);
        if (!name.isEmpty())
            Q_EMIT workers_say().name_refused(worker, name);
    }
}

void on_output(QProcess *worker)
{
    const QByteArray bytes = worker->readAllStandardOutput();
    echo(stdout, bytes);
    worker_record &record = record_of(worker);
    keep_early(record, record.early_out, bytes);
    if (!record.serving && record.early_out.contains(view_of(SERVING_MARK)))
        record.serving = true;
    take_lines(record.out_partial, bytes, [worker, &record](const QByteArray &line) { take_answer(worker, record, line); });
}

// A page (not what it loads): the version of the folder that a person has seen goes by these.
bool is_page(const std::string &target)
{
    const std::string_view path = std::string_view(target).substr(0, target.find('?'));
    return path.ends_with('/') || path.ends_with(".html") || path.ends_with(".htm");
}

// Text from a worker's log, whoever wrote the line.
QString shown(const std::string &text)
{
    return shown_text(QString::fromStdString(text));
}

void count_request(worker_record &record, const QByteArray &line)
{
    const std::optional<logged_request> request = read_request_log_line(std::string_view(line.constData(), size_t(line.size())));
    if (!request || request->target.starts_with(RESERVED_PREFIX))
        return;
    ++record.requests;
    if (!request->user.empty() && is_page(request->target) && (request->status == 200 || request->status == 304)) {
        // Taken by the window as they come; bounded all the same, the latest kept.
        if (record.page_visits.size() >= 1000)
            record.page_visits.erase(record.page_visits.begin());
        record.page_visits.push_back({QString::fromStdString(request->user), QDateTime::currentDateTimeUtc()});
    }
    record.last_request = QStringLiteral("%1 来自 %2：%3 %4 → %5")
                              .arg(QTime::currentTime().toString(QStringLiteral("HH:mm:ss")),
                                   shown(request->client), shown(request->method), shown(request->target),
                                   QString::number(request->status));
}

void on_error_output(QProcess *worker)
{
    const QByteArray bytes = worker->readAllStandardError();
    echo(stderr, bytes);
    worker_record &record = record_of(worker);
    keep_early(record, record.early_err, bytes);
    if (!record.serving)
        return;
    // Once serving, what the worker writes there is its request log.
    take_lines(record.log_partial, bytes, [&record](const QByteArray &line) { count_request(record, line); });
    Q_EMIT workers_say().visited(worker);
}

void on_finished(QProcess *worker)
{
    // A worker that never served (its port was taken) must not hide the one that holds the port.
    const worker_record &record = record_of(worker);
    QProcess *previous = record.replaced;
    if (!record.serving && SERVERS.value(record.port_text) == worker && previous && launched_workers.count(previous)
        && previous->state() != QProcess::NotRunning)
        SERVERS.insert(record.port_text, previous);
    Q_EMIT workers_say().ended(worker);
}

// Why a worker could not start, and what to do about it, from its exit code; empty when the code
// names no known cause.
QString cause_of_exit(int code, const QString &port)
{
    switch (code) {
    case PORT_TAKEN: return QStringLiteral("端口 %1 已被其他程序占用，请换一个端口").arg(port);
    case PORT_OUT_OF_RANGE: return QStringLiteral("端口 %1 超出范围（0–65535），请换一个端口").arg(port);
    case PORT_NOT_PERMITTED: return QStringLiteral("没有权限使用端口 %1，请换一个 1024 以上的端口").arg(port);
    case FOLDER_UNUSABLE: return QStringLiteral("原型文件夹不存在或无法打开，请重新选择路径");
    default: return {};
    }
}

} // namespace

namespace {
void send_host_names(QProcess *worker);
void send_versions_limit(QProcess *worker);
}

QString launched_program()
{
    return seam().worker_program.isEmpty() ? QCoreApplication::applicationFilePath() : seam().worker_program;
}

QProcess *spawn_new_server(const server_launch &launch)
{
    const auto &[job, folder, port, options] = launch;
    const QString role = QString::fromLatin1(role_flag(job));
    auto *worker = new QProcess;
    worker->setProgram(launched_program());
    QStringList arguments{role, folder, QString::number(port)};
    // Those it can start with are on from its first request; the others it is told as it runs.
    folder_option_set told{};
    for (const folder_option_rule &rule : folder_option_rules()) {
        option_in(told, rule.option) = option_in(options, rule.option) && !rule.start_flag.empty();
        if (option_in(told, rule.option))
            arguments.append(QString::fromLatin1(rule.start_flag.data(), qsizetype(rule.start_flag.size())));
    }
    worker->setArguments(arguments);
#ifdef __linux__
    // The kernel ends the worker when the window's process dies, even by SIGKILL. The signal is
    // tied to the thread that forks, so workers are launched from the main thread only.
    const pid_t parent = getpid();
    worker->setChildProcessModifier([parent] {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent)
            _exit(1);
    });
#endif
    worker_record &record = launched_workers[worker];
    record.port_text = port_text(port);
    record.told = told;
    record.replaced = SERVERS.value(record.port_text);
    QObject::connect(worker, &QProcess::readyReadStandardOutput, [worker] { on_output(worker); });
    QObject::connect(worker, &QProcess::readyReadStandardError, [worker] { on_error_output(worker); });
    QObject::connect(worker, &QProcess::finished, [worker] { on_finished(worker); });
    worker->start();
    if (!worker->waitForStarted()) {
        const QString reason = worker->errorString();
        launched_workers.erase(worker);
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
    SERVERS.insert(record.port_text, worker);
    USED_PORT.push_back(port);
    if (!current_settings().host_names.isEmpty())
        send_host_names(worker);
    if (current_settings().versions_limit_gb != DEFAULT_VERSIONS_LIMIT_GB)
        send_versions_limit(worker);
    for (const folder_option_rule &rule : folder_option_rules())
        if (option_in(options, rule.option) && rule.start_flag.empty())
            tell_option(worker, rule.option, true);
    return worker;
}

std::optional<QString> wait_until_serving(QProcess *worker, int timeout_ms)
{
    if (!record_of(worker).serving && worker->state() != QProcess::NotRunning) {
        QEventLoop loop;
        QTimer::singleShot(timeout_ms, &loop, &QEventLoop::quit);
        QObject::connect(worker, &QProcess::finished, &loop, &QEventLoop::quit);
        QObject::connect(worker, &QProcess::readyReadStandardOutput, &loop, [&loop, worker] {
            if (record_of(worker).serving)
                loop.quit();
        });
        // Clicks wait until the command is done, as they do while a message box is open.
        loop.exec(QEventLoop::ExcludeUserInputEvents);
    }
    if (worker->state() == QProcess::NotRunning && !record_of(worker).serving)
        return worker_end_reason(worker);
    return std::nullopt;
}

QString worker_end_reason(QProcess *worker)
{
    if (worker->state() != QProcess::NotRunning)
        return {};
    const worker_record &record = record_of(worker);
    if (record.ended_by_window)
        return QStringLiteral("服务已关闭");
    const QString said = QString::fromUtf8(record.early_err).trimmed();
    if (!record.serving && !said.isEmpty()) {
        const QString line = said.split(u'\n').last().trimmed();
        // "cannot open port 8080: <the system's text>": the cause in the window's words, with the
        // system's own text after it.
        const qsizetype colon = line.lastIndexOf(QStringLiteral(": "));
        const QString system_text = colon < 0 ? line : line.mid(colon + 2);
        const QString cause = worker->exitStatus() == QProcess::NormalExit
            ? cause_of_exit(worker->exitCode(), record.port_text)
            : QString();
        return cause.isEmpty() ? line : cause + QStringLiteral("（") + system_text + QStringLiteral("）");
    }
    if (worker->error() == QProcess::FailedToStart)
        return worker->errorString();
    if (worker->exitStatus() == QProcess::CrashExit)
        return QStringLiteral("服务进程意外终止");
    return QStringLiteral("服务进程已退出，退出码 %1").arg(worker->exitCode());
}

QString worker_activity(QProcess *worker)
{
    const worker_record &record = record_of(worker);
    if (record.requests == 0)
        return QStringLiteral("还没有人访问");
    return QStringLiteral("已访问 %1 次；最近一次：%2").arg(record.requests).arg(record.last_request);
}

bool is_server_running(const QString &port_text)
{
    const QProcess *worker = SERVERS.value(port_text);
    return worker && worker->state() != QProcess::NotRunning;
}

namespace {

void send_command(QProcess *worker, const QString &command)
{
    QString line = command;
    // A line end inside would make a second command of the rest.
    line.replace(QLatin1Char('\n'), QLatin1Char(' ')).replace(QLatin1Char('\r'), QLatin1Char(' '));
    worker->write(line.toUtf8() + '\n');
}

bool reachable(QProcess *worker)
{
    return worker && worker->state() != QProcess::NotRunning && launched_workers.count(worker);
}

QString text_of(std::string_view text)
{
    return QString::fromLatin1(text.data(), qsizetype(text.size()));
}

} // namespace

namespace {
void send_host_names(QProcess *worker)
{
    send_command(worker, text_of(HOSTS_COMMAND) + current_settings().host_names.join(QLatin1Char(' ')));
}
} // namespace

namespace {
void send_versions_limit(QProcess *worker)
{
    send_command(worker, text_of(VERSIONS_LIMIT_COMMAND) + QString::number(current_settings().versions_limit_gb));
}
} // namespace

void tell_versions_limit()
{
    for (const auto &[worker, record] : launched_workers) {
        if (reachable(worker))
            send_versions_limit(worker);
    }
}

void tell_host_names()
{
    for (const auto &[worker, record] : launched_workers) {
        if (reachable(worker))
            send_host_names(worker);
    }
}

void tell_option(QProcess *worker, folder_option option, bool on)
{
    if (!reachable(worker) || option_in(record_of(worker).told, option) == on)
        return;
    option_in(record_of(worker).told, option) = on;
    send_command(worker, text_of(on ? rule_of(option).on_command : rule_of(option).off_command));
}

bool option_on(QProcess *worker, folder_option option)
{
    return worker && worker->state() != QProcess::NotRunning && option_in(record_of(worker).told, option);
}

void tell_remarks_changed(QProcess *worker)
{
    if (reachable(worker) && option_in(record_of(worker).told, folder_option::collect_remarks))
        send_command(worker, text_of(REMARKS_CHANGED_COMMAND));
}

void invite(QProcess *worker, const QString &key, const QString &name)
{
    if (reachable(worker))
        send_command(worker, text_of(INVITE_COMMAND) + key + QLatin1Char(' ') + name);
}

void tell_last_visit(QProcess *worker, const QString &key, const QDateTime &when)
{
    if (reachable(worker))
        send_command(worker, text_of(LAST_VISIT_COMMAND) + key + QLatin1Char(' ') + QString::number(when.toMSecsSinceEpoch()));
}

void withdraw(QProcess *worker, const QString &key)
{
    if (reachable(worker))
        send_command(worker, text_of(WITHDRAW_COMMAND) + key);
}

std::optional<qint64> export_time(QProcess *worker)
{
    return record_of(worker).export_time;
}

std::vector<page_visit> take_page_visits(QProcess *worker)
{
    return std::exchange(record_of(worker).page_visits, {});
}

void end_server(const QString &port_text)
{
    QProcess *worker = SERVERS.value(port_text);
    if (!worker || worker->state() == QProcess::NotRunning)
        return;
    record_of(worker).ended_by_window = true;
    worker->kill();
}

void end_all_servers()
{
    // The program is ending: no more reports of ended workers, and no entry left to a deleted one.
    SERVERS.clear();
    for (auto &[worker, record] : launched_workers) {
        worker->disconnect();
        if (worker->state() != QProcess::NotRunning) {
            record.ended_by_window = true;
            worker->kill();
        }
    }
    for (auto &[worker, record] : launched_workers) {
        worker->waitForFinished(3000); // reaps it; a killed process goes at once
        delete worker;
    }
    launched_workers.clear();
}
