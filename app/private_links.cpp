#include "app/private_links.h"

#include "app/window_seam.h"
#include "app/message_box.h"
#include "app/registry.h"
#include "app/server_table.h"
#include "app/settings.h"
#include "app/desktop.h"
#include "common/secure_random.h"

#include <QInputDialog>
#include <QTimer>

#include <stdexcept>

namespace {
const auto usual_ask_for_name = [](QWidget *parent) {
    return QInputDialog::getText(parent, QStringLiteral("邀请"), QStringLiteral("被邀请的人（例如 张三 或 产品组）："));
};
} // namespace

QString ask_for_name(QWidget *parent)
{
    return asked(seam().ask_for_name, usual_ask_for_name, parent);
}

namespace {

const QString &row_folder(std::size_t position)
{
    return table_row[position].folder;
}

// What the window says of a store that exists but could not be read.
QString unreadable_store_text(const unreadable_records &unread)
{
    return QStringLiteral("无法读取受邀名单 %1（%2）。").arg(unread.file, unread.why);
}

// The database also holds every remark and kept version: never to be moved away to get a fresh one.
QString put_right_text(const unreadable_records &unread)
{
    return unread.file == QString::fromLatin1(PRIVATE_STORE_FILE_NAME) ? QStringLiteral("请修复或移走这个文件。")
                                                                        : QStringLiteral("请修复这个文件。");
}

// The name the designer goes by on the pages; no colleague is invited by it.
const QString DESIGNER_NAME = QStringLiteral("设计师");

// Lets a worker's people in, and the designer (who opens remarks from the window), and closes it
// to everyone else.
void close_to_all_but_invited(QProcess *worker, const private_folder &entry)
{
    for (const invited_person &person : entry.people) {
        invite(worker, person.key, person.name);
        if (person.last_visit)
            tell_last_visit(worker, person.key, *person.last_visit);
    }
    invite(worker, designer_key(), DESIGNER_NAME);
    tell_option(worker, folder_option::only_invited, true);
}

// Last visits change with every page loaded: written once a second at most.
bool visits_unsaved = false;

void save_or_say()
{
    if (save_private_folders())
        return;
    if (const std::optional<unreadable_records> unread = private_store_problem()) {
        popup(QStringLiteral("⚠️"),
              unreadable_store_text(*unread)
                  + QStringLiteral("它可能还记着谁受到了邀请，所以不会被覆盖：这次的更改只在程序关闭前有效。")
                  + put_right_text(*unread),
              false);
        return;
    }
    popup(QStringLiteral("⚠️"), QStringLiteral("无法保存受邀的人：%1").arg(not_kept_text(std::nullopt)), false);
}

// "10:42" today, "昨天 16:05", else the date too.
QString visit_time(const QDateTime &when)
{
    const QDateTime local = when.toLocalTime();
    const QDate today = QDate::currentDate();
    const QString time = local.toString(QStringLiteral("HH:mm"));
    if (local.date() == today)
        return time;
    if (local.date() == today.addDays(-1))
        return QStringLiteral("昨天 ") + time;
    return QStringLiteral("%1月%2日 %3").arg(local.date().month()).arg(local.date().day()).arg(time);
}

} // namespace

QString designer_key()
{
    // For this run only: never written down, and worthless once the program ends.
    static const QString key = QString::fromStdString(new_link_key());
    return key;
}

bool folder_is_private(const QString &folder)
{
    // A folder the unreadable store may name as private stays closed until the designer decides.
    if (const private_folder *entry = private_folder_of(folder))
        return entry->on;
    return private_store_problem().has_value();
}

void warn_about_unreadable_store()
{
    if (const std::optional<unreadable_records> unread = private_store_problem()) {
        popup(QStringLiteral("⚠️"),
              unreadable_store_text(*unread)
                  + QStringLiteral("为了不让原型意外公开，服务启动后只让受邀的人访问，直到你在服务的右键菜单中决定；这个文件不会被覆盖。"),
              false);
    }
}

void send_invitations(QProcess *worker, const QString &folder)
{
    const private_folder *entry = private_folder_of(folder);
    if (entry && entry->on)
        close_to_all_but_invited(worker, *entry);
}

const private_folder *row_private_folder(std::size_t position)
{
    return private_folder_of(row_folder(position));
}

void make_private(const QString &folder, bool on)
{
    private_folder *entry = private_folder_of(folder, true);
    entry->on = on;
    save_or_say();
    // Every server of the folder at once.
    for (QProcess *worker : servers_of(entry->folder)) {
        if (on)
            close_to_all_but_invited(worker, *entry);
        else
            tell_option(worker, folder_option::only_invited, false);
    }
    table_changed();
}

void invite_someone(std::size_t position)
{
    QString name = ask_for_name(message_box_owner).simplified();
    if (name.isEmpty())
        return;
    private_folder *entry = private_folder_of(row_folder(position), true);
    if (name == DESIGNER_NAME) {
        popup(QStringLiteral("邀请"), QStringLiteral("“%1”是你自己在页面上的名字，请换一个名字").arg(name), false);
        return;
    }
    for (const invited_person &person : entry->people) {
        if (person.name == name) {
            popup(QStringLiteral("邀请"), QStringLiteral("已经邀请过“%1”，可以在右键菜单中找到他的链接").arg(name), false);
            return;
        }
    }
    QString key;
    try {
        key = QString::fromStdString(new_link_key());
    } catch (const std::exception &failure) {
        popup(QStringLiteral("⚠️"), QStringLiteral("无法生成链接：") + QString::fromStdString(failure.what()), false);
        return;
    }
    entry->people.push_back({name, key, std::nullopt});
    save_or_say();
    for (QProcess *worker : servers_of(entry->folder))
        invite(worker, key, name);
    table_changed();
}

void withdraw_person(std::size_t position, const QString &key)
{
    private_folder *entry = private_folder_of(row_folder(position));
    if (!entry)
        return;
    std::erase_if(entry->people, [&](const invited_person &person) { return person.key == key; });
    save_or_say();
    for (QProcess *worker : servers_of(entry->folder))
        withdraw(worker, key);
    table_changed();
}

void note_page_visits(QProcess *worker)
{
    const std::vector<page_visit> visits = take_page_visits(worker);
    if (visits.empty())
        return;
    // A worker serves one folder, whichever of its rows names it.
    private_folder *entry = nullptr;
    for (std::size_t r = 0; r < table_row.size() && !entry; ++r) {
        if (row_worker(r) == worker)
            entry = private_folder_of(row_folder(r));
    }
    if (!entry)
        return;
    const std::optional<qint64> latest = export_time(worker);
    for (const page_visit &visit : visits) {
        for (invited_person &person : entry->people) {
            if (person.name != visit.person)
                continue;
            // The first time they see the latest export, the designer hears of it.
            const bool had_seen = latest && person.last_visit && person.last_visit->toSecsSinceEpoch() >= *latest;
            person.last_visit = visit.when;
            if (latest && !had_seen && visit.when.toSecsSinceEpoch() >= *latest)
                notify(notice::latest_seen, QStringLiteral("%1 打开了最新导出的版本").arg(person.name));
        }
    }
    if (!visits_unsaved) {
        visits_unsaved = true;
        QTimer::singleShot(1000, [] { save_noted_visits(); });
    }
}

void save_noted_visits()
{
    if (!visits_unsaved)
        return;
    visits_unsaved = false;
    save_private_folders(); // an unreadable store keeps them for this run only, as it was told
}

QString private_tooltip(std::size_t position)
{
    const private_folder *entry = row_private_folder(position);
    if (!entry) {
        if (const std::optional<unreadable_records> unread = private_store_problem())
            return QStringLiteral("仅限受邀的人访问\n") + unreadable_store_text(*unread)
                + QStringLiteral("在你决定之前，这个服务只让受邀的人访问");
        return {};
    }
    if (!entry->on)
        return {};
    QStringList lines{QStringLiteral("仅限受邀的人访问")};
    if (entry->people.empty())
        lines.append(QStringLiteral("还没有邀请任何人：右键点击此行选择“邀请…”"));
    const std::optional<qint64> version = export_time(row_worker(position));
    for (const invited_person &person : entry->people) {
        if (!person.last_visit) {
            lines.append(QStringLiteral("%1：还没打开过").arg(person.name));
            continue;
        }
        const QString when = visit_time(*person.last_visit);
        if (!version)
            lines.append(QStringLiteral("%1：%2 看过").arg(person.name, when));
        else if (person.last_visit->toSecsSinceEpoch() >= *version)
            lines.append(QStringLiteral("%1：%2 看过最新版").arg(person.name, when));
        else
            lines.append(QStringLiteral("%1：%2，看的是旧版").arg(person.name, when));
    }
    return lines.join(QLatin1Char('\n'));
}
