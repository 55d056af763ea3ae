/*
 * Feeds a Qt table view from prepared copies of the rows, so that painting reads cells and
 * tooltips already worked out. The table's events drive it: an added or removed row is spliced
 * into the copies, a visit refreshes the rows of that worker, and changed rows or remarks rebuild
 * them all. Copies and table must differ by exactly one row for a splice; otherwise everything is
 * rebuilt. Beside the cells it remembers a count of open remarks per folder, and notifies when a
 * worker's report raises it.
 */
#include "app/server_table_model.h"

#include "app/address_watch.h"
#include "app/chat.h"
#include "app/desktop.h"
#include "app/firewall_check.h"
#include "app/folder_option_rules.h"
#include "app/private_links.h"
#include "app/publish_dialog.h"
#include "app/registry.h"
#include "app/remarks.h"
#include "app/server_table.h"

#include <QGuiApplication>
#include <QPalette>

namespace {

// The tooltip of a row: why it does not run, or who has been looking.
QString row_tooltip(std::size_t position, bool &running)
{
    // An empty reason is what says that the server runs, so the tooltip and the running flag come
    // from one check and cannot disagree.
    const QString stopped = row_stopped_reason(position);
    running = stopped.isEmpty();
    if (!running)
        return stopped;
    QProcess *worker = row_worker(position);
    QString tip = table_row[position].address + QLatin1Char('\n') + table_row[position].folder
        + QLatin1Char('\n') + worker_activity(worker) + QLatin1Char('\n')
        + (option_on(worker, folder_option::live_reload) ? QStringLiteral("自动刷新：已开启") : QStringLiteral("自动刷新：未开启"));
    if (option_on(worker, folder_option::collect_remarks)) {
        const std::optional<long long> open = open_remark_count(position);
        tip += QLatin1Char('\n') + (open ? QStringLiteral("收集批注：%1 条待处理").arg(*open) : QStringLiteral("收集批注：无法读取批注文件"));
    }
    if (option_on(worker, folder_option::keep_versions))
        tip += QLatin1Char('\n') + QStringLiteral("保留历史版本：已开启");
    // A link sent with an address that no longer works is the first thing to put right.
    if (const QString moved = address_change_note(position); !moved.isEmpty())
        tip = moved + QLatin1Char('\n') + tip;
    if (const QString published = publish_tooltip(position); !published.isEmpty())
        tip += QLatin1Char('\n') + published;
    if (const QString chat = chat_tooltip(position); !chat.isEmpty())
        tip += QLatin1Char('\n') + chat;
    // Who has seen the latest export comes right after where and what.
    if (const QString invited = private_tooltip(position); !invited.isEmpty())
        tip += QLatin1Char('\n') + invited;
    // Colleagues shut out is the first thing to know about a server.
    if (const std::optional<firewall_verdict> firewall = firewall_verdict_of(worker)) {
        // This goes in front last, and so stands above the moved address too. An unknown verdict
        // is appended at the end instead.
        if (firewall->is == firewall_verdict::answer::blocked)
            tip = firewall->reason + QStringLiteral("\n（右键点击此行可允许同事访问）\n") + tip;
        else if (firewall->is == firewall_verdict::answer::unknown)
            tip += QLatin1Char('\n') + firewall->reason;
    }
    return tip;
}

// The address as the table shows it: with the open remarks while it collects them, and marked
// when the firewall keeps colleagues out.
QString address_cell(std::size_t position, bool running)
{
    QString cell = table_row[position].address;
    if (running && option_on(row_worker(position), folder_option::collect_remarks)) {
        // An unreadable count and a count of zero both leave the address bare; three open remarks
        // add " 💬3".
        if (const std::optional<long long> open = open_remark_count(position); open && *open > 0)
            cell += QStringLiteral(" 💬%1").arg(*open);
    }
    if (running && firewall_blocks(row_worker(position)))
        cell += QStringLiteral(" ⛔");
    return cell;
}

// The key that told_open_ is filed under: rows whose folders give the same key share one count,
// and so one notification.
std::string counted_folder(std::size_t position)
{
    return folder_key(table_row[position].folder);
}

} // namespace

server_table_model::server_table_model(QObject *parent) : QAbstractTableModel(parent)
{
    server_table_events &table = table_events();
    connect(&table, &server_table_events::row_added, this, &server_table_model::add_row);
    connect(&table, &server_table_events::row_removed, this, &server_table_model::remove_row);
    // Counts are noted here as well, so that a folder that has just joined the table gets its
    // starting count before its workers report remarks.
    connect(&table, &server_table_events::rows_changed, this, [this] {
        show_rows();
        note_open_counts();
    });
    connect(&table, &server_table_events::worker_visited, this, [this](QProcess *worker) {
        note_page_visits(worker);
        show_rows_of(worker);
    });
    // All rows are redrawn, not just this worker's, because another server of the same folder
    // shows the same count.
    connect(&table, &server_table_events::remarks_changed, this, [this](QProcess *worker) {
        tell_of_new_remarks(worker);
        show_rows();
    });
    // Rows may be in the table before the model exists, and no signal will come for those.
    show_rows();
}

int server_table_model::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : int(shown_.size());
}

int server_table_model::columnCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : 4;
}

QVariant server_table_model::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || std::size_t(index.row()) >= shown_.size() || index.column() >= 4)
        return {};
    const shown_row &row = shown_[std::size_t(index.row())];
    switch (role) {
    case Qt::DisplayRole:
        return row.cells[index.column()];
    case Qt::ToolTipRole:
        return row.tip;
    case Qt::ForegroundRole:
        // Only a stopped row is given a colour; an empty answer leaves the view its usual one.
        if (!row.running)
            return QGuiApplication::palette().color(QPalette::Disabled, QPalette::Text);
        return {};
    default:
        return {};
    }
}

QVariant server_table_model::headerData(int section, Qt::Orientation orientation, int role) const
{
    static const char *const headings[] = {"服务", "网址", "原型路径", "端口"};
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole || section < 0 || section >= 4)
        return QAbstractTableModel::headerData(section, orientation, role);
    return QString::fromUtf8(headings[section]);
}

server_table_model::shown_row server_table_model::shown_row_of(std::size_t position)
{
    const server_row &row = table_row[position];
    shown_row shown;
    // This call also fills shown.running, which address_cell needs below, so it has to come first.
    shown.tip = row_tooltip(position, shown.running);
    shown.cells[0] = QString::number(row.port);
    shown.cells[1] = address_cell(position, shown.running);
    shown.cells[2] = row.folder;
    shown.cells[3] = QString::number(row.port_again);
    return shown;
}

void server_table_model::add_row(std::size_t position)
{
    // Anything but one row more than shown (the list was cleared or changed by hand first) is
    // shown anew.
    if (shown_.size() + 1 != table_row.size() || position >= table_row.size())
        return show_rows();
    // table_row already holds the new row while shown_ does not. Qt requires the copy to change
    // between the begin and end calls, because rowCount answers from it.
    beginInsertRows({}, int(position), int(position));
    shown_.insert(shown_.begin() + std::ptrdiff_t(position), shown_row_of(position));
    endInsertRows();
}

void server_table_model::remove_row(std::size_t position)
{
    // The row has already left table_row, so the copies must be exactly one longer: with 3 rows
    // left, 4 are shown, and position may be 0 to 3.
    if (shown_.size() != table_row.size() + 1 || position >= shown_.size())
        return show_rows();
    beginRemoveRows({}, int(position), int(position));
    shown_.erase(shown_.begin() + std::ptrdiff_t(position));
    endRemoveRows();
}

void server_table_model::show_rows()
{
    // Rows added or taken away without a word (the table's own list changed by hand) come and go
    // at the end, as a list view would show them.
    const std::size_t wanted = table_row.size();
    // Qt takes the first and last row, both included: with 5 shown and 3 wanted, rows 3 to 4 go.
    if (shown_.size() > wanted) {
        beginRemoveRows({}, int(wanted), int(shown_.size()) - 1);
        shown_.resize(wanted);
        endRemoveRows();
    } else if (shown_.size() < wanted) {
        // The new rows are blank at first; the loop below fills them, and dataChanged makes the
        // view read them again.
        beginInsertRows({}, int(shown_.size()), int(wanted) - 1);
        shown_.resize(wanted);
        endInsertRows();
    }
    for (std::size_t r = 0; r < wanted; ++r)
        shown_[r] = shown_row_of(r);
    // With no rows there is no valid index to name as a corner of the changed range.
    if (wanted > 0)
        Q_EMIT dataChanged(index(0, 0), index(int(wanted) - 1, 3));
}

void server_table_model::show_rows_of(QProcess *worker)
{
    // Bounded by both lists, since table_row may have changed before the copies caught up. One
    // worker may stand behind several rows, so the loop goes on after a match.
    for (std::size_t r = 0; r < table_row.size() && r < shown_.size(); ++r) {
        if (row_worker(r) != worker)
            continue;
        shown_[r] = shown_row_of(r);
        Q_EMIT dataChanged(index(int(r), 0), index(int(r), 3));
    }
}

// Records a starting count for folders not seen before, so that remarks already there are not
// announced as new. A count that cannot be read leaves the folder without an entry, to be tried
// again at the next call.
void server_table_model::note_open_counts()
{
    for (std::size_t r = 0; r < table_row.size(); ++r) {
        const std::string folder = counted_folder(r);
        if (!told_open_.count(folder))
            if (const std::optional<long long> count = open_remark_count(r))
                told_open_[folder] = *count;
    }
}

void server_table_model::tell_of_new_remarks(QProcess *worker)
{
    // The worker's first row is enough, as the count is kept by folder. A worker that no row leads
    // to tells nothing.
    std::size_t r = 0;
    while (r < table_row.size() && row_worker(r) != worker)
        ++r;
    if (r == table_row.size())
        return;
    const std::optional<long long> after = open_remark_count(r);
    if (!after)
        return;
    const std::string folder = counted_folder(r);
    const auto known = told_open_.find(folder);
    // Told 2 and now 3 notifies. Told 3 and now 1 is silent but lowers the stored count, so a
    // later rise to 2 notifies again. A folder without a stored count is only recorded.
    const bool more = known != told_open_.end() && *after > known->second;
    told_open_[folder] = *after;
    if (more)
        notify(notice::new_remarks, QStringLiteral("%1 有 %2 条待处理的批注").arg(table_row[r].address).arg(*after));
}
