#include "app/remarks.h"

#include "app/links.h"
#include "app/private_links.h"
#include "app/private_store.h"
#include "app/registry.h"
#include "app/server_table.h"
#include "common/program_folder.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QPointer>
#include <QThreadPool>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>

namespace {

// Open remarks of each folder (by its key), read when they change.
std::map<std::string, long long> &open_counts()
{
    static std::map<std::string, long long> counts;
    return counts;
}

const QString &row_folder(std::size_t position)
{
    return table_row[position].folder;
}

// After a change of the designer's, every server of the folder tells its open pages.
QString tell_pages(std::size_t position, QString failure)
{
    if (!failure.isEmpty())
        return failure;
    for (QProcess *worker : servers_of(row_folder(position)))
        tell_remarks_changed(worker);
    open_counts().erase(folder_key(row_folder(position)));
    table_changed();
    Q_EMIT table_events().folder_remarks_changed(row_folder(position));
    return {};
}

} // namespace

std::optional<long long> open_remark_count(std::size_t position)
{
    const std::string key = folder_key(row_folder(position));
    if (const auto found = open_counts().find(key); found != open_counts().end())
        return found->second;
    const store_result<remark_store *> opened = program_database();
    if (std::holds_alternative<store_failure>(opened))
        return std::nullopt;
    const store_result<std::int64_t> count = std::get<remark_store *>(opened)->open_count(key);
    if (std::holds_alternative<store_failure>(count))
        return std::nullopt;
    open_counts()[key] = std::get<std::int64_t>(count);
    return std::get<std::int64_t>(count);
}

namespace {

void remarks_changed_by(QProcess *worker)
{
    for (std::size_t r = 0; r < table_row.size(); ++r) {
        if (row_worker(r) != worker)
            continue;
        open_counts().erase(folder_key(row_folder(r)));
        // Other servers of the same folder tell their pages too.
        for (QProcess *other : servers_of(row_folder(r)))
            if (other != worker)
                tell_remarks_changed(other);
        Q_EMIT table_events().folder_remarks_changed(row_folder(r));
        return;
    }
}

} // namespace

void hear_remarks_changing()
{
    static bool hearing = false;
    if (hearing)
        return;
    hearing = true;
    // The other servers of the same folder hear of it from here: workers share the database but
    // not each other, and watching the file would cost every idle worker something. The rows are
    // told once the counts are to be read again.
    QObject::connect(&workers_say(), &worker_events::remarks_changed, &table_events(), [](QProcess *worker) {
        remarks_changed_by(worker);
        Q_EMIT table_events().remarks_changed(worker);
    });
}

namespace {

folder_remarks remarks_in(const store_result<remark_store *> &opened, const std::string &key)
{
    folder_remarks found;
    if (const store_failure *failure = std::get_if<store_failure>(&opened)) {
        found.failure = remark_store_failure_text(*failure);
        return found;
    }
    store_result<std::vector<remark>> read = std::get<remark_store *>(opened)->remarks_of_folder(key);
    if (const store_failure *failure = std::get_if<store_failure>(&read)) {
        found.failure = remark_store_failure_text(*failure);
        return found;
    }
    found.remarks = std::move(std::get<std::vector<remark>>(read));
    std::stable_sort(found.remarks.begin(), found.remarks.end(), [](const remark &a, const remark &b) {
        if (a.state != b.state)
            return a.state == remark_state::open;
        // Two remarks of one millisecond: the one made later has the larger id.
        return a.created_ms != b.created_ms ? a.created_ms > b.created_ms : a.id > b.id;
    });
    // What the workers last worked out from the pages' widgets: a widget changed as a person would see.
    for (const remark &r : found.remarks)
        if (r.place.is == pin_state::changed)
            found.old.insert(r.id);
    return found;
}

} // namespace

folder_remarks remarks_of_row(std::size_t position)
{
    return remarks_in(program_database(), folder_key(row_folder(position)));
}

void read_remarks_later(const QString &folder, QObject *context, std::function<void(folder_remarks)> done)
{
    // A connection of its own: SQLite's connections are not shared between threads.
    const std::filesystem::path file = path_from_utf8(program_database_file().toStdString());
    const std::string key = folder_key(folder);
    QPointer<QObject> back(context);
    QThreadPool::globalInstance()->start([file, key, back, done = std::move(done)]() mutable {
        store_result<std::unique_ptr<remark_store>> opened = remark_store::open(file);
        store_result<remark_store *> store = std::holds_alternative<store_failure>(opened)
            ? store_result<remark_store *>(std::get<store_failure>(opened))
            : store_result<remark_store *>(std::get<std::unique_ptr<remark_store>>(opened).get());
        folder_remarks found = remarks_in(store, key);
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [back, done = std::move(done), found = std::move(found)]() mutable {
                if (back)
                    done(std::move(found));
            },
            Qt::QueuedConnection);
    });
}

QString reply_as_designer(std::size_t position, std::int64_t remark_id, const QString &text)
{
    const QString words = text.trimmed();
    if (words.isEmpty())
        return {};
    const remark_reply made{0, "设计师", author_kind::designer, words.left(2000).toStdString(), QDateTime::currentMSecsSinceEpoch()};
    return tell_pages(position, changed_in_database<std::int64_t>([&](remark_store &db) {
                          return db.add_reply(folder_key(row_folder(position)), remark_id, made);
                      }));
}

QString set_remark_state(std::size_t position, std::int64_t remark_id, remark_state state)
{
    return tell_pages(position, changed_in_database<bool>([&](remark_store &db) {
                          return db.set_state(folder_key(row_folder(position)), remark_id, state);
                      }));
}

QString delete_remarks(std::size_t position, const std::set<std::int64_t> &remark_ids)
{
    return tell_pages(position, changed_in_database<bool>([&](remark_store &db) -> store_result<bool> {
                          for (const std::int64_t id : remark_ids) {
                              store_result<bool> removed = db.remove(folder_key(row_folder(position)), id);
                              if (std::holds_alternative<store_failure>(removed))
                                  return removed;
                          }
                          return true;
                      }));
}

QString remark_link(std::size_t position, const remark &r, bool designers)
{
    const server_row &row = table_row[position];
    // Where the colleague made it: inside the player around the page when there was one (whose
    // fragment names the page), so the remark is asked for in the query, which players leave be.
    const bool in_player = !r.shell.empty();
    const std::string where = in_player ? r.shell : r.page;
    const std::size_t hash = where.find('#');
    QString link = QStringLiteral("http://") + row.address + QString::fromStdString(where.substr(0, hash));
    QStringList query;
    if (designers && folder_is_private(row_folder(position)))
        query.append(QString::fromLatin1(KEY_PARAMETER) + QLatin1Char('=') + designer_key());
    if (in_player)
        query.append(QStringLiteral("plorin-remark=") + QString::number(r.id));
    if (!query.isEmpty())
        link += QLatin1Char('?') + query.join(QLatin1Char('&'));
    if (in_player)
        return link + QString::fromStdString(hash == std::string::npos ? std::string() : where.substr(hash));
    return link + QStringLiteral("#plorin-remark=") + QString::number(r.id);
}
