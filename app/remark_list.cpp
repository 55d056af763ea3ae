/*
 * Shows one server's remarks in a dialog and carries out what the designer does there. The dialog
 * holds a worker, not a row number, and looks the row up again for each action, since rows can
 * move. fill() is the one place that reads remarks and rebuilds the table; it runs at the start,
 * on the two table events, and after each change attempted through said(). Buttons work on the
 * copies in remarks_ and old_, pass ids to the functions that change the database, and then have
 * the list read again. show_remark_list keeps one dialog a worker.
 */
#include "app/remark_list.h"

#include "app/window_seam.h"
#include "app/links.h"
#include "app/message_box.h"
#include "app/registry.h"
#include "app/remark_export.h"
#include "app/remarks.h"
#include "app/server_table.h"
#include "app/shown_text.h"

#include <QDialog>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QInputDialog>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QSaveFile>
#include <QTableWidget>
#include <QVBoxLayout>

#include <map>
#include <set>
#include <optional>

namespace {
// Cancelling gives an empty text, which reply() treats the same as a blank answer: nothing is
// sent.
const auto usual_ask_for_reply = [](QWidget *parent) {
    return QInputDialog::getMultiLineText(parent, QStringLiteral("回复批注"), QStringLiteral("你的回复（在页面上显示为“设计师”）："));
};
} // namespace

QString ask_for_reply(QWidget *parent)
{
    return asked(seam().ask_for_reply, usual_ask_for_reply, parent);
}

namespace {
// Cancelling gives an empty path. The filter only helps with choosing: the format written is
// decided in export_all() by the path's ending.
const auto usual_ask_export_path = [](QWidget *parent, const QString &suggested) {
    return QFileDialog::getSaveFileName(parent, QStringLiteral("导出批注"), suggested,
                                        QStringLiteral("Excel 表格 (*.csv);;Markdown (*.md)"));
};
} // namespace

QString ask_export_path(QWidget *parent, const QString &suggested)
{
    return asked(seam().ask_export_path, usual_ask_export_path, parent, suggested);
}

namespace {

QString plain(const std::string &text)
{
    return shown_text(QString::fromStdString(text));
}

// One list a worker: shown again when asked again.
std::map<QProcess *, QPointer<QDialog>> lists;

// Row r of the table shows remarks_[r], and every action relies on that. fill() sets both together
// and sorting by header is left off; turning it on would make actions reach the wrong remark.
class remark_list : public QDialog {
public:
    // Over the window, so that closing it never counts as closing the program's last window.
    explicit remark_list(QProcess *worker) : QDialog(message_box_owner), worker_(worker)
    {
        setObjectName("remark_list");
        // Closing destroys the dialog, which empties its QPointer in `lists`; the next request
        // then builds a new one.
        setAttribute(Qt::WA_DeleteOnClose);
        resize(860, 480);
        auto *rows = new QVBoxLayout(this);
        status_ = new QLabel;
        status_->setObjectName("remark_status");
        rows->addWidget(status_);
        placed_ = new QLabel;
        placed_->setObjectName("pins_after_exports");
        placed_->setWordWrap(true);
        rows->addWidget(placed_);
        table_ = new QTableWidget(0, 7);
        table_->setObjectName("remarks");
        table_->setHorizontalHeaderLabels({QStringLiteral("页面"), QStringLiteral("提出人"), QStringLiteral("时间"), QStringLiteral("版本"),
                                           QStringLiteral("批注"), QStringLiteral("回复"), QStringLiteral("状态")});
        table_->setSelectionBehavior(QAbstractItemView::SelectRows);
        // Several at once, for deleting after a meeting.
        table_->setSelectionMode(QAbstractItemView::ExtendedSelection);
        // With editing off, a double click is free to open the page at the pin.
        table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
        table_->setWordWrap(false);
        // Column 4 is the remark's text; the number must follow the header labels and the cells in
        // fill().
        table_->horizontalHeader()->setSectionResizeMode(4, QHeaderView::Stretch);
        rows->addWidget(table_, 1);
        auto *buttons = new QHBoxLayout;
        reply_ = button(buttons, QStringLiteral("回复…"), "reply");
        resolve_ = button(buttons, QStringLiteral("标为已解决"), "resolve");
        delete_ = button(buttons, QStringLiteral("删除"), "delete");
        delete_resolved_ = button(buttons, QStringLiteral("删除已解决"), "delete_resolved");
        buttons->addStretch();
        QPushButton *export_ = button(buttons, QStringLiteral("导出…"), "export");
        rows->addLayout(buttons);

        // With `this` as the context, the connections end with the dialog, so an event arriving
        // after it is destroyed cannot call into it.
        connect(table_, &QTableWidget::cellDoubleClicked, this, [this](int row) { open_at_pin(row); });
        connect(table_, &QTableWidget::itemSelectionChanged, this, [this] { show_buttons(); });
        connect(reply_, &QPushButton::clicked, this, [this] { reply(); });
        connect(resolve_, &QPushButton::clicked, this, [this] { flip_state(); });
        connect(delete_, &QPushButton::clicked, this, [this] { remove(selected_ids()); });
        connect(delete_resolved_, &QPushButton::clicked, this, [this] { remove(resolved_ids()); });
        connect(export_, &QPushButton::clicked, this, [this] { export_all(); });
        connect(&table_events(), &server_table_events::remarks_changed, this, [this] { fill(); });
        connect(&table_events(), &server_table_events::rows_changed, this, [this] { fill(); });
        // Last, because it uses every widget made above and sets which buttons are enabled.
        fill();
    }

    // Reads the remarks again and shows them, keeping the selected one selected.
    void fill()
    {
        const std::optional<std::size_t> position = row_position();
        // The server's row is gone, so there is nothing left to list. close() destroys the dialog
        // only later, from the event loop, so the return is needed to stop the rest from running.
        if (!position) {
            close();
            return;
        }
        setWindowTitle(QStringLiteral("批注 — ") + table_row[*position].address);
        // Taken before remarks_ is replaced: selected rows are turned into ids through it, and
        // afterwards the same row numbers would mean other remarks.
        const std::set<std::int64_t> selected = selected_ids();
        folder_remarks found = remarks_of_row(*position);
        remarks_ = std::move(found.remarks);
        old_ = std::move(found.old);
        long long open = 0;
        // Removing rows can change the selection and so run show_buttons() in the middle of
        // filling; remarks_ is already the new list by then, and the row checks in selected() and
        // selected_ids() keep to its size.
        table_->setRowCount(int(remarks_.size()));
        for (int r = 0; r < int(remarks_.size()); ++r) {
            const remark &shown = remarks_[std::size_t(r)];
            open += shown.state == remark_state::open;
            QString state = remark_state_text(shown.state);
            // A remark with a pin leaves this to pin_place_text, which speaks of the widget rather
            // than the whole page. For an attached pin neither adds a word, even when the page
            // changed. The exports differ: they give page_changed whatever the pin.
            if (shown.page_changed && shown.place.is == pin_state::none)
                state += QStringLiteral(" · 页面已改");
            state += pin_place_text(shown);
            // In the order of the header labels; the column numbers used below and in the
            // constructor count on it. Line feeds in the remark become spaces, to keep it on one
            // line, while the tooltip keeps them.
            const QString cells[] = {shown_text(remark_page_text(shown.page)),
                                     shown_text(remark_author_text(shown.author, shown.kind)),
                                     remark_time_text(shown.created_ms),
                                     remark_version_text(shown, old_),
                                     plain(shown.text).replace(QLatin1Char('\n'), QLatin1Char(' ')),
                                     shown.replies.empty() ? QString() : QStringLiteral("%1 条").arg(shown.replies.size()),
                                     state};
            for (int c = 0; c < 7; ++c) {
                auto *item = new QTableWidgetItem(cells[c]);
                // A tooltip is read as rich text when it looks like it: escaped, it stays text.
                if (c == 4 || c == 5)
                    item->setToolTip(QStringLiteral("<p style='white-space:pre-wrap'>%1</p>").arg(thread_text(shown).toHtmlEscaped()));
                // The table takes the item over and deletes the one it replaces, so filling again
                // leaks nothing.
                table_->setItem(r, c, item);
            }
            if (selected.count(shown.id))
                table_->selectionModel()->select(table_->model()->index(r, 0),
                                                 QItemSelectionModel::Select | QItemSelectionModel::Rows);
        }
        // Every column as wide as what it holds, but the remark's own, which takes the rest.
        for (int c : {0, 1, 2, 3, 5, 6})
            table_->resizeColumnToContents(c);
        // Without any pin placed after an export the text is empty, and the label is hidden so
        // that it takes no room.
        placed_->setText(pins_after_exports_text(remarks_));
        placed_->setVisible(!placed_->text().isEmpty());
        // When reading failed, the remarks came back empty, so the table is empty too; the
        // failure's words take the place of the counts, which would otherwise read as no remarks.
        status_->setText(found.failure.isEmpty() ? QStringLiteral("%1 条批注，%2 条待处理").arg(remarks_.size()).arg(open)
                                                 : QStringLiteral("⚠️ ") + found.failure);
        show_buttons();
    }

private:
    static QPushButton *button(QHBoxLayout *row, const QString &text, const char *name)
    {
        auto *made = new QPushButton(text);
        made->setObjectName(name);
        // In a dialog push buttons are auto-default unless told otherwise, and Enter could then
        // press one, such as the one that deletes.
        made->setAutoDefault(false);
        row->addWidget(made);
        return made;
    }

    static QString thread_text(const remark &r)
    {
        // The remark first, then its replies, one after another on lines of their own. This is
        // plain text; fill() escapes it for the tooltip.
        QString text = shown_text(remark_author_text(r.author, r.kind)) + QStringLiteral("：") + plain(r.text);
        for (const remark_reply &reply : r.replies)
            text += QStringLiteral("\n") + shown_text(remark_author_text(reply.author, reply.kind)) + QStringLiteral("：") + plain(reply.text);
        return text;
    }

    std::optional<std::size_t> row_position() const
    {
        // The worker's pointer is only compared, not followed, so the search does no harm once the
        // process object is gone.
        for (std::size_t r = 0; r < table_row.size(); ++r) {
            if (row_worker(r) == worker_)
                return r;
        }
        return std::nullopt;
    }

    // The one remark selected; nothing when none is, or several are.
    const remark *selected() const
    {
        // The result points into remarks_ and lasts until the next fill(). Code that lets events
        // run in between, as a dialog box does, must copy what it needs first.
        const QModelIndexList rows = table_->selectionModel()->selectedRows();
        if (rows.size() != 1 || rows[0].row() >= int(remarks_.size()))
            return nullptr;
        return &remarks_[std::size_t(rows[0].row())];
    }

    std::set<std::int64_t> selected_ids() const
    {
        std::set<std::int64_t> ids;
        for (const QModelIndex &row : table_->selectionModel()->selectedRows())
            if (row.row() < int(remarks_.size()))
                ids.insert(remarks_[std::size_t(row.row())].id);
        return ids;
    }

    std::set<std::int64_t> resolved_ids() const
    {
        // From the remarks last read, whatever is selected.
        std::set<std::int64_t> ids;
        for (const remark &r : remarks_)
            if (r.state == remark_state::resolved)
                ids.insert(r.id);
        return ids;
    }

    void show_buttons()
    {
        // Replying and changing the state take exactly one remark, deleting takes one or more. The
        // resolve button's label names what a click will do, so it turns with the selected
        // remark's state.
        const remark *r = selected();
        for (QPushButton *b : {reply_, resolve_})
            b->setEnabled(r != nullptr);
        delete_->setEnabled(!selected_ids().empty());
        delete_resolved_->setEnabled(!resolved_ids().empty());
        resolve_->setText(r && r->state == remark_state::resolved ? QStringLiteral("重新打开") : QStringLiteral("标为已解决"));
    }

    // What a change of the designer's failed with, said in a box.
    void said(const QString &failure)
    {
        // An empty failure means the change was made. The list is read again either way, so it
        // shows what the database holds now, also after a change that failed part of the way.
        if (!failure.isEmpty())
            popup(QStringLiteral("⚠️"), failure, false);
        fill();
    }

    void open_at_pin(int row)
    {
        // The row number comes from the table, so it is checked against remarks_ before use.
        const std::optional<std::size_t> position = row_position();
        if (position && row >= 0 && row < int(remarks_.size()))
            open_url(QUrl(remark_link(*position, remarks_[std::size_t(row)])));
    }

    void reply()
    {
        const remark *r = selected();
        const std::optional<std::size_t> position = row_position();
        if (!r || !position)
            return;
        // Copied before asking: while the input box is open a table event can run fill(), which
        // replaces remarks_ and leaves r pointing at nothing.
        const std::int64_t id = r->id;
        const QString text = ask_for_reply(this);
        if (!text.trimmed().isEmpty())
            said(reply_as_designer(*position, id, text));
    }

    void flip_state()
    {
        const remark *r = selected();
        const std::optional<std::size_t> position = row_position();
        // The id and the new state are passed by value, worked out before the call, so a refill
        // set off by the change does not touch them.
        if (r && position)
            said(set_remark_state(*position, r->id, r->state == remark_state::open ? remark_state::resolved : remark_state::open));
    }

    void remove(const std::set<std::int64_t> &ids)
    {
        const std::optional<std::size_t> position = row_position();
        // Stops before the question when there is nothing to delete.
        if (ids.empty() || !position)
            return;
        // The set was made before the question, so exactly the remarks it counts are deleted, even
        // if the list is filled again while the box is open.
        const QString what = ids.size() == 1 ? QStringLiteral("这条批注和它的回复，页面上的图钉")
                                             : QStringLiteral("这 %1 条批注和它们的回复，页面上的图钉").arg(ids.size());
        if (popup(QStringLiteral("删除批注"), QStringLiteral("点击'OK'将删除%1也会消失。").arg(what), false) != QStringLiteral("OK"))
            return;
        said(delete_remarks(*position, ids));
    }

    void export_all()
    {
        const std::optional<std::size_t> position = row_position();
        if (!position)
            return;
        const QString folder = table_row[*position].folder;
        // For a folder /work/site the suggested name is 批注-site.csv.
        const QString suggested = QStringLiteral("批注-%1.csv").arg(QFileInfo(folder).fileName());
        const QString path = ask_export_path(this, suggested);
        if (path.isEmpty())
            return;
        // Made after the path is chosen, from the whole list and not the selection, so remarks
        // that arrived while the box was open are included. An ending of .md in any case gives
        // Markdown; anything else, a.txt too, gives CSV.
        const QByteArray bytes = path.endsWith(QStringLiteral(".md"), Qt::CaseInsensitive)
            ? remarks_markdown(folder, remarks_, old_)
            : remarks_csv(remarks_, old_);
        // QSaveFile writes to a temporary file and puts it in place only at commit(), so a failed
        // or short write leaves an earlier export as it was. The steps run in this order and stop
        // at the first that fails.
        QSaveFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit())
            popup(QStringLiteral("⚠️"), QStringLiteral("无法导出批注：%1\n%2").arg(path, file.errorString()), false);
    }

    QProcess *worker_;
    std::vector<remark> remarks_;
    std::set<std::int64_t> old_;
    QLabel *status_;
    QLabel *placed_;
    QTableWidget *table_;
    QPushButton *reply_;
    QPushButton *resolve_;
    QPushButton *delete_;
    QPushButton *delete_resolved_;
};

} // namespace

void show_remark_list(std::size_t position)
{
    QProcess *worker = row_worker(position);
    // A reference into the map, so the assignment below stores the new dialog there. The pointer
    // is null both for a worker not seen before and for one whose dialog was closed and destroyed.
    QPointer<QDialog> &shown = lists[worker];
    if (!shown)
        shown = new remark_list(worker);
    shown->show();
    shown->raise();
    shown->activateWindow();
}
