#pragma once
// The window's registry of worker processes: one worker per started server, found by port text.
#include "app/folder_option_rules.h"
#include "common/worker_protocol.h"

#include <QDateTime>
#include <QMap>
#include <QObject>
#include <QProcess>
#include <QString>

#include <optional>
#include <string>
#include <vector>


// What the workers say, each line they write turned into one typed signal, for each part of the
// window to hear what concerns it.
class worker_events : public QObject {
    Q_OBJECT
Q_SIGNALS:
    // Its pages' remarks changed (a colleague wrote, or its pins moved with an export).
    void remarks_changed(QProcess *worker);
    // It kept the export as version `id`.
    void version_kept(QProcess *worker, qint64 id);
    // The export its visitors see was made at `seconds` (Unix time).
    void export_made(QProcess *worker, qint64 seconds);
    // Someone opened it by a name this computer does not know (once a name).
    void name_refused(QProcess *worker, const QString &name);
    // It logged requests (after they were counted).
    void visited(QProcess *worker);
    // It ended.
    void ended(QProcess *worker);
};
worker_events &workers_say();

// Port text -> the worker launched last for that port.
extern QMap<QString, QProcess *> SERVERS;
// Every launched port, in launch order; never shrinks.
extern std::vector<int> USED_PORT;

// The program workers run: this one, unless a stand-in names another (app/window_seam.h).
QString launched_program();

// What a worker is started with.
struct server_launch {
    worker_job job = worker_job::plorin_server;
    QString folder;
    int port = 0;
    // Its folder's options: those with a start flag are on from its first request; the others it
    // is told once it runs. Only invited: it lets no one in until people are invited (over its
    // standard input, never its command line).
    folder_option_set options{};
};

// Starts the job in a child process of this executable and registers it. Returns as soon as the
// process runs; throws std::runtime_error with the system's text when it cannot be created or
// started, and then registers nothing.
QProcess *spawn_new_server(const server_launch &launch);

// Waits (bounded) until the worker writes its "serving at: " line or ends. The worker's reason
// when it ended without serving; nothing when it serves or stays silent past the bound.
std::optional<QString> wait_until_serving(QProcess *worker, int timeout_ms = 3000);

// Why a worker ended, in the words the window shows: for one that could not start, the cause and
// what to do in Chinese, with the system's own text after it in brackets; empty while it runs.
QString worker_end_reason(QProcess *worker);

// Who has been looking: the count of requests that the worker logged and the last of them
// (time of arrival, client, method, path, status), in the words the window shows.
QString worker_activity(QProcess *worker);

bool is_server_running(const QString &port_text);

// Tells a running worker one of its folder's options (nothing when it was told so already, or has
// ended); what it was told, while it runs.
void tell_option(QProcess *worker, folder_option option, bool on);
bool option_on(QProcess *worker, folder_option option);
// Tells every running worker the names of this computer that the settings add (each new worker
// hears them as it starts).
void tell_host_names();
// Tells every running worker what kept versions may take, from the settings (each new worker
// hears it as it starts).
void tell_versions_limit();
// Tells a worker that the window changed remarks, so that its open pages look again.
void tell_remarks_changed(QProcess *worker);

// Invites a person to a worker with their key, or withdraws a key: over its standard input.
void invite(QProcess *worker, const QString &key, const QString &name);
// When an invited person (by key) last loaded a page here, for the changes they are shown.
void tell_last_visit(QProcess *worker, const QString &key, const QDateTime &when);
void withdraw(QProcess *worker, const QString &key);
// The version of the folder a private worker serves now, as the Unix time of its newest change;
// nothing until it has said.
std::optional<qint64> export_time(QProcess *worker);
// A page that an invited person loaded, as the worker logged it, with when the window heard of it.
struct page_visit {
    QString person;
    QDateTime when;
};
// The page visits logged since the last call.
std::vector<page_visit> take_page_visits(QProcess *worker);

// Ends the worker registered under the port text at once; the entry stays. No effect when there
// is none or it already ended.
void end_server(const QString &port_text);

// Ends every worker launched in this run, including those whose entry was replaced, and reaps them.
void end_all_servers();
