/*
 * Shows a window listing the versions kept of one server's folder, and lets the designer open,
 * compare, copy the link of, name or delete one. fill() reads the list afresh from the store and
 * rebuilds the table, so that row v stands for versions_[v]; selected() turns the current row back
 * into an entry of that vector. Naming and deleting go through the store and then said(), which
 * reports a failure and fills again. A worker's version_kept signal fills too, so a pointer from
 * selected() must not be kept across a dialog or a fill.
 */
#include "app/version_list.h"

#include "app/window_seam.h"
#include "app/links.h"
#include "app/message_box.h"
#include "app/private_links.h"
#include "app/private_store.h"
#include "app/registry.h"
#include "app/window_database.h"
#include "app/server_table.h"
#include "app/shown_text.h"
#include "common/program_folder.h"
#include "common/worker_protocol.h"
#include "common/version_changes.h"
#include "common/version_store.h"

#include <QClipboard>
#include <QDateTime>
#include <QGuiApplication>
#include <QDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QInputDialog>
#include <QLabel>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <map>
#include <optional>
#include <set>

namespace {
const auto usual_ask_for_version_name = [](QWidget *parent, const QString &now) {
    return QInputDialog::getText(parent, QStringLiteral("命名版本"), QStringLiteral("版本名称（例如“评审会版本”）："), QLineEdit::Normal, now);
};
} // namespace

QString ask_for_version_name(QWidget *parent, const QString &now)
{
    return asked(seam().ask_for_version_name, usual_ask_for_version_name, parent, now);
}

namespace {

// Opens the store for one use, with the objects folder beside the database file, so a database
// named elsewhere has its objects looked for there too. The reason for a failure is dropped and
// nullptr returned, which the caller has to check.
std::unique_ptr<version_store> open_versions()
{
    const std::filesystem::path database = path_from_utf8(program_database_file().toStdString());
    auto opened = version_store::open(database, database.parent_path() / VERSION_OBJECTS_FOLDER_NAME);
    if (auto *store = std::get_if<std::unique_ptr<version_store>>(&opened))
        return std::move(*store);
    return nullptr;
}

// How many files a version changed from the one before it: written, added or gone.
int files_changed(const std::vector<kept_file> &before, const std::vector<kept_file> &now)
{
    // Files met again are taken out of this map, so what is left at the end are the ones that are
    // gone. With a, b and c before, and the same a, a rewritten b and a new d now, b and d count
    // 2, c is left over, and the result is 3.
    std::map<std::string, std::string> earlier;
    for (const kept_file &file : before)
        earlier[file.path] = file.object;
    int changed = 0;
    for (const kept_file &file : now) {
        const auto found = earlier.find(file.path);
        changed += found == earlier.end() || found->second != file.object;
        if (found != earlier.end())
            earlier.erase(found);
    }
    return changed + int(earlier.size());
}

// table_ and versions_ are filled together and must stay in step, as a row number serves as an
// index into the vector.
class version_list : public QDialog {
public:
    // `position` must be a valid index of table_row. The folder and the address are copied at
    // once, so the window no longer depends on that row while it stays open.
    version_list(std::size_t position, QWidget *parent)
        : QDialog(parent), folder_(table_row[position].folder), address_(table_row[position].address)
    {
        setObjectName("version_list");
        // Closing deletes the window, which also ends its connection to the workers' signal, as
        // `this` is that connection's context.
        setAttribute(Qt::WA_DeleteOnClose);
        setWindowTitle(QStringLiteral("历史版本 — ") + table_row[position].address);
        resize(640, 360);
        auto *rows = new QVBoxLayout(this);
        status_ = new QLabel;
        rows->addWidget(status_);
        table_ = new QTableWidget(0, 5);
        table_->setObjectName("versions");
        table_->setHorizontalHeaderLabels({QStringLiteral("版本"), QStringLiteral("时间"), QStringLiteral("改动的文件"), QStringLiteral("改动的页面"),
                                           QStringLiteral("名称与最近看过的人")});
        table_->setSelectionBehavior(QAbstractItemView::SelectRows);
        table_->setSelectionMode(QAbstractItemView::SingleSelection);
        table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
        table_->horizontalHeader()->setSectionResizeMode(4, QHeaderView::Stretch);
        rows->addWidget(table_, 1);
        auto *buttons = new QHBoxLayout;
        auto *name = new QPushButton(QStringLiteral("命名…"));
        name->setObjectName("name_version");
        auto *remove = new QPushButton(QStringLiteral("删除"));
        remove->setObjectName("delete_version");
        auto *open = new QPushButton(QStringLiteral("在浏览器中打开"));
        open->setObjectName("open_version");
        auto *changes = new QPushButton(QStringLiteral("查看变化"));
        changes->setObjectName("open_changes");
        auto *copy = new QPushButton(QStringLiteral("复制链接"));
        copy->setObjectName("copy_version_link");
        buttons->addWidget(open);
        buttons->addWidget(changes);
        buttons->addWidget(copy);
        buttons->addStretch();
        buttons->addWidget(name);
        buttons->addWidget(remove);
        rows->addLayout(buttons);
        connect(name, &QPushButton::clicked, this, [this] { name_selected(); });
        connect(remove, &QPushButton::clicked, this, [this] { remove_selected(); });
        connect(open, &QPushButton::clicked, this, [this] {
            if (const kept_version *version = selected())
                open_url(QUrl(link(QStringLiteral("/.plorin/versions/%1/").arg(version->id), true)));
        });
        connect(changes, &QPushButton::clicked, this, [this] {
            const kept_version *version = selected();
            // The first version has nothing before it to compare with. For a later one the
            // neighbour in the vector is the earlier side: the third row compares versions_[1]
            // with versions_[2].
            if (!version || version == &versions_.front())
                return;
            open_url(QUrl(link(QStringLiteral("/.plorin/changes?since=%1&to=%2").arg((version - 1)->id).arg(version->id), true)));
        });
        // The plain link: colleagues open it with their own invitation, never the designer's key.
        connect(copy, &QPushButton::clicked, this, [this] {
            if (const kept_version *version = selected())
                QGuiApplication::clipboard()->setText(link(QStringLiteral("/.plorin/versions/%1/").arg(version->id), false));
        });
        // A new export kept by a server of the folder shows at once, the selection staying put.
        connect(&workers_say(), &worker_events::version_kept, this, [this](QProcess *worker, qint64) {
            // The signal comes from workers of other folders as well; those are ignored.
            const std::vector<QProcess *> servers = servers_of(folder_);
            if (std::find(servers.begin(), servers.end(), worker) == servers.end())
                return;
            const kept_version *was = selected();
            // The id is copied out first because fill() empties versions_, which `was` points
            // into.
            const std::optional<std::int64_t> kept = was ? std::optional<std::int64_t>(was->id) : std::nullopt;
            fill();
            // Found again by id, not by row, since rows shift when an earlier version has gone. If
            // the version itself is gone, nothing is selected here.
            for (std::size_t v = 0; kept && v < versions_.size(); ++v)
                if (versions_[v].id == *kept)
                    table_->selectRow(int(v));
        });
        fill();
    }

private:
    // The store finds a folder by this key, so reading, naming and deleting must all use the same
    // one.
    std::string key() const { return remark_folder_key(path_from_utf8(folder_.toStdString())); }

    // A path of the server's, for the designer's own browser (with their key, where the server
    // is private) or to hand on.
    QString link(const QString &path, bool designers) const
    {
        // The key joins with "&" when the path has a query already and with "?" when it has none:
        // "/.plorin/changes?since=6&to=7" takes "&", "/.plorin/versions/7/" takes "?".
        QString made = QStringLiteral("http://") + address_ + path;
        if (designers && folder_is_private(folder_))
            made += (path.contains(QLatin1Char('?')) ? QLatin1Char('&') : QLatin1Char('?')) + QString::fromLatin1(KEY_PARAMETER)
                + QLatin1Char('=') + designer_key();
        return made;
    }

    // Emptying versions_ first means that a failed read leaves both the vector and the table
    // empty, so no button can act on an old entry.
    void fill()
    {
        versions_.clear();
        std::unique_ptr<version_store> store = open_versions();
        // A store that did not open becomes a failure too, so both cases end in the one message
        // below.
        store_result<std::vector<kept_version>> read =
            store ? store->versions(key()) : store_result<std::vector<kept_version>>(store_failure{store_failure::kind::unwritable, {}});
        if (const store_failure *failure = std::get_if<store_failure>(&read)) {
            status_->setText(QStringLiteral("⚠️ 无法读取历史版本：") + remark_store_failure_text(*failure));
            table_->setRowCount(0);
            return;
        }
        versions_ = std::get<std::vector<kept_version>>(read);
        // Who looked last at each version: an invited person's last visit falls within it.
        std::map<std::size_t, QStringList> seen;
        if (const private_folder *invited = private_folder_of(folder_)) {
            for (const invited_person &person : invited->people) {
                if (!person.last_visit)
                    continue;
                const qint64 when = person.last_visit->toMSecsSinceEpoch();
                // Goes from the newest version down to the first one created at or before the
                // visit, which relies on the store giving the oldest first. With versions made at
                // 100, 200 and 300, a visit at 250 belongs to the second; a visit at 50 belongs to
                // none. Testing before the decrement keeps the unsigned index from wrapping at 0.
                for (std::size_t v = versions_.size(); v-- > 0;) {
                    if (versions_[v].created_ms <= when) {
                        seen[v].append(person.name);
                        break;
                    }
                }
            }
        }
        table_->setRowCount(int(versions_.size()));
        // The files of the previous row, carried along so that each version's list is read once
        // though it serves two comparisons.
        std::vector<kept_file> before;
        for (std::size_t v = 0; v < versions_.size(); ++v) {
            std::vector<kept_file> now;
            if (auto files = store->files_of(versions_[v].id); std::holds_alternative<std::vector<kept_file>>(files))
                now = std::move(std::get<std::vector<kept_file>>(files));
            QString about = shown_text(QString::fromStdString(versions_[v].name));
            if (seen.count(v))
                about += (about.isEmpty() ? QString() : QStringLiteral(" · ")) + QStringLiteral("看过：") + shown_text(seen[v].join(QStringLiteral("、")));
            QString pages = QStringLiteral("—");
            if (v > 0) {
                // Holds the store by reference, so it must not outlive this call. Reads are
                // bounded by LARGEST_READ_FOR_REFERENCES.
                const content_reader read = [&store](const kept_file &file) { return store->content_of(file, LARGEST_READ_FOR_REFERENCES); };
                pages = QStringLiteral("%1 个").arg(changes_between(before, now, references_, read).pages_touched);
            }
            // The first version has no earlier one, so its row gives the number of files it holds
            // and a dash for the pages.
            const QString cells[] = {QStringLiteral("第 %1 版").arg(v + 1),
                                     QDateTime::fromMSecsSinceEpoch(versions_[v].created_ms).toString(QStringLiteral("yyyy-MM-dd HH:mm")),
                                     v == 0 ? QStringLiteral("%1 个文件").arg(now.size()) : QStringLiteral("%1 个").arg(files_changed(before, now)),
                                     pages, about};
            for (int c = 0; c < 5; ++c)
                table_->setItem(int(v), c, new QTableWidgetItem(cells[c]));
            before = std::move(now);
        }
        status_->setText(QStringLiteral("共 %1 个版本").arg(versions_.size()));
    }

    // The current row can remain set when nothing is selected, so the selection is checked as
    // well. The pointer is good only until the next fill().
    const kept_version *selected() const
    {
        const int row = table_->currentRow();
        return row >= 0 && row < int(versions_.size()) && !table_->selectedItems().isEmpty() ? &versions_[std::size_t(row)] : nullptr;
    }

    // Fills after a failure too, so the table shows what the store holds and not what was
    // attempted.
    void said(const store_result<bool> &done)
    {
        if (const store_failure *failure = std::get_if<store_failure>(&done))
            popup(QStringLiteral("⚠️"), remark_store_failure_text(*failure), false);
        fill();
    }

    void name_selected()
    {
        const kept_version *version = selected();
        std::unique_ptr<version_store> store = open_versions();
        if (!version || !store)
            return;
        // Copied before the dialog opens: events still run under it, and a newly kept version
        // would refill versions_ and leave `version` dangling.
        const std::int64_t id = version->id;
        // Spaces around the name are dropped before the cut to 64 UTF-16 units, so they do not use
        // up its length.
        const QString name = ask_for_version_name(this, QString::fromStdString(version->name)).trimmed().left(64);
        said(store->name_version(key(), id, name.toStdString()));
    }

    void remove_selected()
    {
        const kept_version *version = selected();
        std::unique_ptr<version_store> store = open_versions();
        if (!version || !store)
            return;
        // Copied before the question for the same reason as in name_selected().
        const std::int64_t id = version->id;
        // Any answer but "OK", closing the box included, leaves the version alone.
        if (popup(QStringLiteral("删除版本"), QStringLiteral("点击'OK'将删除这个版本（其他版本仍然保留）。"), false) != QStringLiteral("OK"))
            return;
        said(store->remove_version(key(), id));
    }

    QString folder_;
    QString address_;
    std::vector<kept_version> versions_;
    // Kept between fills and handed to each comparison of pages.
    references_cache references_;
    QLabel *status_;
    QTableWidget *table_;
};

} // namespace

void show_version_list(std::size_t position)
{
    // Not kept by the caller: the window deletes itself when closed. show() returns at once, so
    // the main window stays usable and several lists can be open.
    auto *shown = new version_list(position, message_box_owner);
    shown->show();
    shown->raise();
    shown->activateWindow();
}
