/*
 * Turns remarks into text: short words for one remark, a summary of where pins stand after
 * exports, and two whole documents, CSV and Markdown. The short text functions are shared with the
 * list window, so that a page, author, state or time reads the same everywhere. They return
 * unescaped text; remarks_csv passes free text through csv_field and remarks_markdown through
 * markdown_text, each for its own format. Nothing here reads the database or sorts: remarks come
 * out in the order given, and the ids in `old` decide which are marked 旧版.
 */
#include "app/remark_export.h"

#include <QDateTime>
#include <QStringList>
#include <QUrl>

#include <map>

namespace {


// A CSV field: quoted, quotes doubled; and a field that Excel would read as a formula (=, +, -, @,
// a tab or a carriage return first) starts with an apostrophe, so that it stays text.
QString csv_field(const QString &text)
{
    QString field = text;
    // The first character is looked at before the quotes go round, and the apostrophe lands inside
    // them: =1+"a" comes out as "'=1+""a""". An empty field has no front to look at, and becomes
    // just two quotes.
    if (!field.isEmpty() && QStringLiteral("=+-@\t\r").contains(field.front()))
        field.prepend(QLatin1Char('\''));
    field.replace(QLatin1Char('"'), QStringLiteral("\"\""));
    return QLatin1Char('"') + field + QLatin1Char('"');
}

// Text that Markdown shows as it is: its markup characters escaped, HTML's too, and each line
// kept inside the list item it belongs to.
QString markdown_text(const QString &text, const QString &indent)
{
    QString out;
    // One pass over the source characters, so an escape just written is not escaped again. Two
    // spaces before a line end make it a hard break in Markdown, and the indent after it keeps the
    // next line in the list item. A carriage return is dropped, so CR LF gives one break.
    for (const QChar c : text) {
        if (c == u'<')
            out += QStringLiteral("&lt;");
        else if (c == u'>')
            out += QStringLiteral("&gt;");
        else if (c == u'&')
            out += QStringLiteral("&amp;");
        else if (QStringLiteral("\\`*_{}[]()#+-.!|~").contains(c))
            out += QLatin1Char('\\') + c;
        else if (c == u'\n')
            out += QStringLiteral("  \n") + indent;
        else if (c != u'\r')
            out += c;
    }
    return out;
}

QString replies_text(const remark &r, const QString &separator)
{
    QStringList lines;
    // One line a reply, in the order stored; the caller escapes the joined text as a whole.
    for (const remark_reply &reply : r.replies)
        lines.append(remark_author_text(reply.author, reply.kind) + QStringLiteral("：") + QString::fromStdString(reply.text));
    return lines.join(separator);
}

} // namespace

QString remark_version_text(const remark &r, const std::set<std::int64_t> &old)
{
    return old.count(r.id) ? QStringLiteral("旧版") : QStringLiteral("最新");
}

QString pins_after_exports_text(const std::vector<remark> &remarks)
{
    struct counts {
        int placed = 0, changed = 0, unplaced = 0;
    };
    // Keyed by the page as stored, and decoded only for showing; the map's order makes the
    // summary's order independent of the remarks'.
    std::map<std::string, counts> pages;
    for (const remark &r : remarks) {
        // Placed against the page as it was when made: no export since.
        if (r.place.is == pin_state::none || r.place.against == r.made_against)
            continue;
        // Only a remark that passed the test above makes an entry, and it then adds to one of the
        // three counts, so no page is listed with nothing to say.
        counts &page = pages[r.page];
        page.placed += r.place.is == pin_state::attached;
        page.changed += r.place.is == pin_state::changed;
        page.unplaced += r.place.is == pin_state::unplaced;
    }
    QStringList lines;
    // Two attached pins and one changed on /a.html give 重新导出后：/a.html：2 条重新定位，1 条内容已改; a count of
    // zero is left out.
    for (const auto &[page, seen] : pages) {
        QStringList parts;
        if (seen.placed)
            parts << QStringLiteral("%1 条重新定位").arg(seen.placed);
        if (seen.changed)
            parts << QStringLiteral("%1 条内容已改").arg(seen.changed);
        if (seen.unplaced)
            parts << QStringLiteral("%1 条找不到原来的位置").arg(seen.unplaced);
        lines << remark_page_text(page) + QStringLiteral("：") + parts.join(QStringLiteral("，"));
    }
    return lines.isEmpty() ? QString() : QStringLiteral("重新导出后：") + lines.join(QStringLiteral("；"));
}

QString pin_place_text(const remark &r)
{
    // A pin that is still attached, or a remark without one, adds no word. The words begin with
    // their own separator, so a caller can append them straight to the state.
    switch (r.place.is) {
    case pin_state::changed: return QStringLiteral(" · 内容已改");
    case pin_state::unplaced: return QStringLiteral(" · 找不到原来的位置");
    case pin_state::none:
    case pin_state::attached: break;
    }
    return {};
}

QString remark_page_text(const std::string &page)
{
    // Percent escapes are decoded as UTF-8: /a%20b.html reads /a b.html.
    return QUrl::fromPercentEncoding(QByteArray::fromStdString(page));
}

QString remark_author_text(const std::string &author, author_kind)
{
    return QString::fromStdString(author);
}

QString remark_kind_text(author_kind kind)
{
    switch (kind) {
    case author_kind::designer: return QStringLiteral("设计师");
    case author_kind::invited: return QStringLiteral("受邀的人");
    case author_kind::visitor: return QStringLiteral("访客");
    }
    return {};
}

QString remark_state_text(remark_state state)
{
    return state == remark_state::resolved ? QStringLiteral("已解决") : QStringLiteral("待处理");
}

QString remark_time_text(std::int64_t ms)
{
    // Shown in the computer's local time zone, cut to the minute.
    return QDateTime::fromMSecsSinceEpoch(ms).toString(QStringLiteral("yyyy-MM-dd HH:mm"));
}

QByteArray remarks_csv(const std::vector<remark> &remarks, const std::set<std::int64_t> &old)
{
    QStringList rows{QStringLiteral("编号,页面,提出人,身份,时间,版本,状态,页面已改,批注,回复")};
    for (const remark &r : remarks) {
        // The fields follow the header's order, so a column added or moved must change in both.
        // The id goes unquoted, being digits with at most a sign; replies share one field, and
        // their line feeds stay inside its quotes.
        rows.append(QStringList{QString::number(r.id), csv_field(remark_page_text(r.page)), csv_field(remark_author_text(r.author, r.kind)), csv_field(remark_kind_text(r.kind)),
                                csv_field(remark_time_text(r.created_ms)), csv_field(remark_version_text(r, old)),
                                csv_field(remark_state_text(r.state)), csv_field(r.page_changed ? QStringLiteral("页面已改") : QString()),
                                csv_field(QString::fromStdString(r.text)), csv_field(replies_text(r, QStringLiteral("\n")))}
                        .join(QLatin1Char(',')));
    }
    // The byte-order mark tells Excel the file is UTF-8; without it, Chinese Windows reads GBK.
    return QByteArray("\xEF\xBB\xBF") + rows.join(QStringLiteral("\r\n")).toUtf8() + "\r\n";
}

QByteArray remarks_markdown(const QString &title, const std::vector<remark> &remarks, const std::set<std::int64_t> &old)
{
    QString out = QStringLiteral("# 批注：") + markdown_text(title, {}) + QStringLiteral("\n\n导出于 ")
        + QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm")) + QStringLiteral("，共 %1 条\n").arg(remarks.size());
    QString page;
    for (const remark &r : remarks) {
        // A heading is written when the page differs from the remark before, not once a page:
        // remarks on pages A, B, A give three headings. Grouping them is up to the order the
        // caller passes.
        const QString this_page = remark_page_text(r.page);
        if (this_page != page) {
            page = this_page;
            out += QStringLiteral("\n## ") + markdown_text(page, {}) + QStringLiteral("\n\n");
        }
        // Both arguments go into one arg call, so a %2 typed in an author's name stays text
        // instead of being filled with the kind.
        QStringList facts{QStringLiteral("**%1**（%2）").arg(markdown_text(remark_author_text(r.author, r.kind), {}), remark_kind_text(r.kind)),
                          remark_time_text(r.created_ms),
                          remark_state_text(r.state)};
        if (const QString version = remark_version_text(r, old); !version.isEmpty())
            facts.append(version);
        if (r.page_changed)
            facts.append(QStringLiteral("页面已改"));
        // The body is indented by two spaces, the width of "- ", on its first line and after each
        // line end, so that it belongs to the item.
        out += QStringLiteral("- #%1 ").arg(r.id) + facts.join(QStringLiteral(" · ")) + QStringLiteral("\n\n  ")
            + markdown_text(QString::fromStdString(r.text), QStringLiteral("  ")) + QStringLiteral("\n");
        // A reply is a nested item whose text starts at the fifth column, hence the four-space
        // indent for its further lines.
        for (const remark_reply &reply : r.replies) {
            out += QStringLiteral("\n  - ") + markdown_text(remark_author_text(reply.author, reply.kind), QStringLiteral("    "))
                + QStringLiteral("：") + markdown_text(QString::fromStdString(reply.text), QStringLiteral("    ")) + QStringLiteral("\n");
        }
        out += QLatin1Char('\n');
    }
    return out.toUtf8();
}
