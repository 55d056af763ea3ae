#include "app/chat.h"

#include "app/window_seam.h"
#include "app/chat_digest.h"
#include "app/chat_sender.h"
#include "app/chat_store.h"
#include "app/links.h"
#include "app/private_links.h"
#include "app/remarks.h"
#include "app/server_table.h"
#include "app/desktop.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QTimer>

#include <map>

namespace {

// A folder's messages as they go, while the program runs.
struct chat_run {
    // When a message last went, and when the next may be tried after a failure.
    std::chrono::steady_clock::time_point last_sent{};
    bool sent_once = false;
    std::chrono::steady_clock::time_point next_try{};
    std::size_t failures = 0;
    // Its remarks changed since the group was last told (or it was never looked at).
    bool due = true;
    // Remarks being read or a message under way; what comes back is dropped when the settings
    // changed meanwhile.
    bool sending = false;
    std::uint64_t generation = 0;
    // Looks again once the N minutes since the last message, or the wait after a failure, passed.
    QTimer *wake = nullptr;
    // Why the last message did not go; said in the tray once.
    QString problem;
};

std::map<QString, chat_run> runs;

// What the remarks read off the window's thread come back to.
QObject *chat_context()
{
    static QObject *context = new QObject(QCoreApplication::instance());
    return context;
}

chat_run &run_of(const QString &folder)
{
    for (auto &[key, run] : runs)
        if (same_folder(key, folder))
            return run;
    return runs[folder];
}

// The row of a server of the folder that runs: its link goes in the message.
std::optional<std::size_t> running_row_of(const QString &folder)
{
    for (std::size_t position = 0; position < table_row.size(); ++position)
        if (same_folder(table_row[position].folder, folder) && row_stopped_reason(position).isEmpty())
            return position;
    return std::nullopt;
}

void look_at(const QString &folder);

void wake_at(chat_run &run, const QString &folder, std::chrono::steady_clock::time_point when)
{
    if (!run.wake) {
        run.wake = new QTimer(chat_context());
        run.wake->setSingleShot(true);
        QObject::connect(run.wake, &QTimer::timeout, chat_context(), [folder] { look_at(folder); });
    }
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(when - std::chrono::steady_clock::now());
    run.wake->start(std::max(wait, std::chrono::milliseconds(1)));
}

// Turned on: what came before is not news to the group.
void told_from_now(chat_settings &settings, const std::vector<remark> &remarks)
{
    const digest_made now = digest_since(settings, remarks, [](const remark &) { return QString(); });
    settings.told_open = now.open;
    settings.told_resolved = now.resolved;
    settings.told_reply = now.newest_reply;
    settings.told_anything = true;
    save_chat_folders();
}

// The platform said "later" (or could not be reached): tried again after a wait. Any other refusal
// (a wrong key, a wrong signature) waits for the next remark, since trying again changes nothing.
void failed(chat_settings &settings, chat_run &run, const QString &why, bool later)
{
    const auto now = std::chrono::steady_clock::now();
    run.due = true;
    run.next_try = now + (run.failures < seam().chat_retry_waits.size() ? seam().chat_retry_waits[run.failures] : settings.minutes * seam().chat_minute);
    ++run.failures;
    if (later)
        wake_at(run, settings.folder, run.next_try);
    const QString problem = QStringLiteral("群聊消息未发出：%1").arg(why);
    if (problem != run.problem) {
        run.problem = problem;
        notify(notice::chat_failed, problem);
    }
    table_changed();
}

void sent(chat_settings &settings, chat_run &run, const digest_made &made)
{
    settings.told_open = made.open;
    settings.told_resolved = made.resolved;
    settings.told_reply = made.newest_reply;
    save_chat_folders();
    run.last_sent = std::chrono::steady_clock::now();
    run.sent_once = true;
    run.failures = 0;
    const bool said_problem = !run.problem.isEmpty();
    run.problem.clear();
    if (said_problem)
        table_changed();
    // What came in while it went goes in the next, after the N minutes.
    if (run.due)
        wake_at(run, settings.folder, run.last_sent + settings.minutes * seam().chat_minute);
}

void send_digest(chat_settings &settings, std::size_t position, const folder_remarks &read)
{
    chat_run &run = run_of(settings.folder);
    if (!settings.told_anything) {
        told_from_now(settings, read.remarks);
        return;
    }
    std::vector<remark> oldest_first = read.remarks;
    std::sort(oldest_first.begin(), oldest_first.end(), [](const remark &a, const remark &b) { return a.id < b.id; });
    const digest_made made = digest_since(settings, oldest_first, [position](const remark &r) { return remark_link(position, r, false); });
    if (made.items.empty())
        return;
    chat_digest digest;
    digest.project = QDir(settings.folder).dirName();
    digest.list_link = server_link(table_row[position]);
    digest.private_server = folder_is_private(settings.folder);
    digest.items = made.items;
    const chat_request request = make_chat_request(settings.target, digest, QDateTime::currentMSecsSinceEpoch());
    run.sending = true;
    const QString folder = settings.folder;
    const std::uint64_t generation = run.generation;
    const chat_kind kind = settings.target.kind;
    post_chat_later(request, [folder, generation, kind, made](chat_post_result result) {
        chat_run &run = run_of(folder);
        if (run.generation != generation)
            return;
        run.sending = false;
        chat_settings *settings = chat_settings_of(folder);
        if (!settings || !settings->on)
            return;
        if (!result.failure.isEmpty())
            return failed(*settings, run, result.failure, true);
        const chat_reply reply = read_chat_reply(kind, result.status, result.body);
        if (!reply.ok)
            return failed(*settings, run, QStringLiteral("%1说“%2”").arg(chat_kind_name(kind), reply.words), reply.retry);
        sent(*settings, run, made);
    });
}

// The folder's remarks may hold news: read off the window's thread once a message may go, and
// sent when they do.
void look_at(const QString &folder)
{
    chat_settings *settings = chat_settings_of(folder);
    if (!settings || !settings->on || settings->target.webhook.isEmpty())
        return;
    chat_run &run = run_of(folder);
    if (!run.due || run.sending || !running_row_of(folder))
        return;
    auto allowed = run.next_try;
    if (run.sent_once)
        allowed = std::max(allowed, run.last_sent + settings->minutes * seam().chat_minute);
    if (std::chrono::steady_clock::now() < allowed)
        return wake_at(run, folder, allowed);
    run.due = false;
    run.sending = true;
    const std::uint64_t generation = run.generation;
    read_remarks_later(folder, chat_context(), [folder, generation](folder_remarks read) {
        chat_run &run = run_of(folder);
        if (run.generation != generation)
            return;
        run.sending = false;
        chat_settings *settings = chat_settings_of(folder);
        const std::optional<std::size_t> position = running_row_of(folder);
        if (!settings || !settings->on || !position)
            return;
        // The database's trouble is the list's to say; the next change tries again.
        if (!read.failure.isEmpty()) {
            run.due = true;
            return;
        }
        send_digest(*settings, *position, read);
    });
}

} // namespace

void check_chat_digests()
{
    for (chat_settings &settings : chat_folders()) {
        run_of(settings.folder).due = true;
        look_at(settings.folder);
    }
}

void start_chat_digests()
{
    static bool started = false;
    if (started)
        return;
    started = true;
    QObject::connect(&table_events(), &server_table_events::folder_remarks_changed, chat_context(), [](const QString &folder) {
        run_of(folder).due = true;
        look_at(folder);
    });
    // A server of the folder started (or the program did): what came in meanwhile goes then.
    QObject::connect(&table_events(), &server_table_events::rows_changed, chat_context(), [] {
        for (chat_settings &settings : chat_folders())
            look_at(settings.folder);
    });
}

QString chat_tooltip(std::size_t position)
{
    const chat_settings *settings = chat_settings_of(table_row[position].folder);
    if (!settings || !settings->on)
        return {};
    const chat_run &run = run_of(settings->folder);
    if (!run.problem.isEmpty())
        return QStringLiteral("⚠️ ") + run.problem;
    return QStringLiteral("新批注发到群聊：%1，最多每 %2 分钟一条").arg(chat_kind_name(settings->target.kind)).arg(settings->minutes);
}

void chat_settings_changed(std::size_t position)
{
    const QString &folder = table_row[position].folder;
    chat_run &run = run_of(folder);
    ++run.generation;
    run.sending = false;
    run.failures = 0;
    run.next_try = {};
    run.due = true;
    if (run.wake)
        run.wake->stop();
    run.problem.clear();
    chat_settings *settings = chat_settings_of(folder);
    if (settings && settings->on && !settings->told_anything) {
        const folder_remarks read = remarks_of_row(position);
        // Once, as the designer turns it on: the line between old and new is drawn now, not when a
        // read off the thread would happen to run.
        if (read.failure.isEmpty()) {
            told_from_now(*settings, read.remarks);
            run.due = false;
        }
    }
    table_changed();
}
