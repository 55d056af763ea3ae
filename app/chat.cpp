#include "app/chat.h"

#include "app/chat_digest.h"
#include "app/chat_sender.h"
#include "app/chat_store.h"
#include "app/links.h"
#include "app/private_links.h"
#include "app/remarks.h"
#include "app/server_table.h"
#include "app/tray.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QTimer>

#include <map>

std::chrono::milliseconds chat_minute{60 * 1000};
std::vector<std::chrono::milliseconds> chat_retry_waits{std::chrono::seconds(20), std::chrono::seconds(90)};

namespace {

// A folder's messages as they go, while the program runs.
struct chat_run {
    // When a message last went, and when the next may be tried after a failure.
    std::chrono::steady_clock::time_point last_sent{};
    bool sent_once = false;
    std::chrono::steady_clock::time_point next_try{};
    std::size_t failures = 0;
    // A message under way; its answer is dropped when the settings changed meanwhile.
    bool sending = false;
    std::uint64_t generation = 0;
    // Why the last message did not go; said in the tray once.
    QString problem;
};

std::map<QString, chat_run> runs;

chat_run &run_of(const QString &folder)
{
    return runs[QDir::cleanPath(folder)];
}

std::optional<std::size_t> running_row_of(const QString &folder)
{
    for (std::size_t position = 0; position < table_row.size(); ++position)
        if (same_folder(table_row[position].folder, folder))
            return position;
    return std::nullopt;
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

void failed(chat_settings &settings, chat_run &run, const QString &why)
{
    const auto now = std::chrono::steady_clock::now();
    run.next_try = now + (run.failures < chat_retry_waits.size() ? chat_retry_waits[run.failures] : settings.minutes * chat_minute);
    ++run.failures;
    const QString problem = QStringLiteral("群聊消息未发出：%1").arg(why);
    if (problem != run.problem) {
        run.problem = problem;
        show_tray_message(QStringLiteral("⚠️ 群聊"), problem);
    }
    table_changed();
}

void send_digest(chat_settings &settings, std::size_t position)
{
    chat_run &run = run_of(settings.folder);
    const folder_remarks read = remarks_of_row(position);
    if (!read.failure.isEmpty())
        return; // the database's trouble is the list's to say; the next look tries again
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
        if (!result.failure.isEmpty()) {
            failed(*settings, run, result.failure);
            return;
        }
        const chat_reply reply = read_chat_reply(kind, result.status, result.body);
        if (!reply.ok) {
            failed(*settings, run, QStringLiteral("%1说“%2”").arg(chat_kind_name(kind), reply.words));
            return;
        }
        settings->told_open = made.open;
        settings->told_resolved = made.resolved;
        settings->told_reply = made.newest_reply;
        save_chat_folders();
        run.last_sent = std::chrono::steady_clock::now();
        run.sent_once = true;
        run.failures = 0;
        const bool said_problem = !run.problem.isEmpty();
        run.problem.clear();
        if (said_problem)
            table_changed();
    });
}

} // namespace

void check_chat_digests()
{
    const auto now = std::chrono::steady_clock::now();
    for (chat_settings &settings : chat_folders()) {
        if (!settings.on || settings.target.webhook.isEmpty())
            continue;
        chat_run &run = run_of(settings.folder);
        if (run.sending || now < run.next_try || (run.sent_once && now - run.last_sent < settings.minutes * chat_minute))
            continue;
        if (const std::optional<std::size_t> position = running_row_of(settings.folder))
            send_digest(settings, *position);
    }
}

void start_chat_digests()
{
    static QTimer *timer = nullptr;
    if (timer)
        return;
    timer = new QTimer(QCoreApplication::instance());
    QObject::connect(timer, &QTimer::timeout, [] { check_chat_digests(); });
    timer->start(std::chrono::milliseconds(std::max<std::int64_t>(200, chat_minute.count() / 4)));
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
    run.problem.clear();
    chat_settings *settings = chat_settings_of(folder);
    if (settings && settings->on && !settings->told_anything) {
        const folder_remarks read = remarks_of_row(position);
        if (read.failure.isEmpty())
            told_from_now(*settings, read.remarks);
    }
    table_changed();
}
