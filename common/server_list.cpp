/*
 * Turns rows into one line of text and back. The writer quotes each address and folder so that the
 * line holds no raw line break or control character. The reader goes from list to row to token,
 * passing one offset by reference; each token reader skips the blanks before it and leaves the
 * offset just behind what it took. The first mismatch throws through fail, so a caller gets rows
 * only from a text read to its end.
 */
#include "common/server_list.h"

#include <QChar>
#include <QStringList>

#include <limits>

namespace {

bool is_printable(char32_t c)
{
    if (c == U' ')
        return true;
    switch (QChar::category(c)) {
    case QChar::Other_Control:
    case QChar::Other_Format:
    case QChar::Other_Surrogate:
    case QChar::Other_PrivateUse:
    case QChar::Other_NotAssigned:
    case QChar::Separator_Space:
    case QChar::Separator_Line:
    case QChar::Separator_Paragraph:
        return false;
    default:
        return true;
    }
}

// Zeros pad the number to the full width, since the reader takes a fixed count of digits after
// each prefix: character 7 with 'x' and 2 becomes \x07.
QString hex_escape(char prefix, char32_t c, int digits)
{
    return QStringLiteral("\\%1%2").arg(QLatin1Char(prefix)).arg(uint(c), digits, 16, QLatin1Char('0'));
}

bool is_blank(QChar c)
{
    return c == u' ' || c == u'\t' || c == u'\n' || c == u'\r' || c == u'\f';
}

// The reader works on the decoded text with an offset `at` that each function moves past what it
// read. Rows nest only two deep, so no input can recurse or grow anything beyond its own size.
[[noreturn]] void fail(qsizetype at, const QString &what)
{
    // The offset counts UTF-16 units from zero; the message counts from one.
    throw server_list_error(QStringLiteral("备份文件格式错误（第 %1 个字符）：%2").arg(at + 1).arg(what).toStdString());
}

void skip_blanks(const QString &text, qsizetype &at)
{
    while (at < text.size() && is_blank(text[at]))
        ++at;
}

void expect(const QString &text, qsizetype &at, QChar wanted)
{
    skip_blanks(text, at);
    if (at >= text.size() || text[at] != wanted)
        fail(at, QStringLiteral("应为 '%1'").arg(wanted));
    ++at;
}

// Accepts -2147483647 to 2147483647, with no blank between the minus and the digits. The range is
// checked after each digit, so the value is small before the next multiplication and a long run of
// digits cannot overflow it.
int read_integer(const QString &text, qsizetype &at)
{
    skip_blanks(text, at);
    const qsizetype start = at;
    bool negative = false;
    if (at < text.size() && text[at] == u'-') {
        negative = true;
        ++at;
    }
    const qsizetype digits = at;
    long long value = 0;
    while (at < text.size() && text[at] >= u'0' && text[at] <= u'9') {
        value = value * 10 + (text[at].unicode() - u'0');
        if (value > std::numeric_limits<int>::max())
            fail(start, QStringLiteral("整数超出范围"));
        ++at;
    }
    if (at == digits)
        fail(start, QStringLiteral("应为整数"));
    // A lone "0" passes, "007" does not.
    if (at - digits > 1 && text[digits] == u'0')
        fail(start, QStringLiteral("整数不能以 0 开头"));
    return int(negative ? -value : value);
}

// Takes exactly the asked number of digits, in either case: "4f60" gives 0x4f60. Eight digits just
// fill the 32 bits, so nothing overflows here and the caller checks the Unicode limit afterwards.
char32_t read_hex(const QString &text, qsizetype &at, int digits)
{
    char32_t value = 0;
    for (int i = 0; i < digits; ++i, ++at) {
        if (at >= text.size())
            fail(at, QStringLiteral("转义序列不完整"));
        const char16_t h = text[at].unicode();
        const int d = (h >= u'0' && h <= u'9') ? h - u'0'
            : (h >= u'a' && h <= u'f')         ? h - u'a' + 10
            : (h >= u'A' && h <= u'F')         ? h - u'A' + 10
                                               : -1;
        if (d < 0)
            fail(at, QStringLiteral("转义序列中应为十六进制数字"));
        value = value * 16 + char32_t(d);
    }
    return value;
}

void append_code_point(QString &out, char32_t c)
{
    if (c > 0xffff) {
        const char16_t pair[2] = {QChar::highSurrogate(c), QChar::lowSurrogate(c)};
        out.append(QStringView(pair, 2));
    } else {
        out.append(QChar(char16_t(c)));
    }
}

QString read_text(const QString &text, qsizetype &at)
{
    skip_blanks(text, at);
    if (at >= text.size() || (text[at] != u'\'' && text[at] != u'"'))
        fail(at, QStringLiteral("应为带引号的文本"));
    // Kept so that a missing end quote is reported where the text began rather than at the end of
    // the input.
    const qsizetype start = at;
    const QChar delimiter = text[at++];
    QString out;
    for (;;) {
        if (at >= text.size())
            fail(start, QStringLiteral("文本缺少结束引号"));
        const QChar c = text[at];
        // Only the quote that opened the text ends it; the other kind is an ordinary character
        // inside.
        if (c == delimiter) {
            ++at;
            return out;
        }
        if (c == u'\n' || c == u'\r')
            fail(at, QStringLiteral("文本中不能换行"));
        // Only a raw NUL is refused; the escape \x00, which quote_text writes for one, is read
        // back as that character.
        if (c == u'\0')
            fail(at, QStringLiteral("文本中不能有空字符（NUL）"));
        if (c != u'\\') {
            out.append(c);
            ++at;
            continue;
        }
        // Errors in an escape point at its backslash, though the offset has moved on by then.
        const qsizetype escape_at = at;
        if (++at >= text.size())
            fail(escape_at, QStringLiteral("转义序列不完整"));
        const QChar kind = text[at++];
        if (kind == u'\\') {
            out.append(u'\\');
        } else if (kind == u'\'') {
            out.append(u'\'');
        } else if (kind == u't') {
            out.append(u'\t');
        } else if (kind == u'n') {
            out.append(u'\n');
        } else if (kind == u'r') {
            out.append(u'\r');
        } else if (kind == u'x' || kind == u'u' || kind == u'U') {
            const char32_t value = read_hex(text, at, kind == u'x' ? 2 : kind == u'u' ? 4 : 8);
            if (value > 0x10ffff)
                fail(escape_at, QStringLiteral("转义的字符超出 Unicode 范围"));
            append_code_point(out, value);
        } else {
            fail(escape_at, QStringLiteral("未知的转义序列 '\\%1'").arg(kind));
        }
    }
}

// Both ports are read as they stand and not compared with each other.
server_row read_row(const QString &text, qsizetype &at)
{
    expect(text, at, u'[');
    const int port = read_integer(text, at);
    expect(text, at, u',');
    const QString address = read_text(text, at);
    expect(text, at, u',');
    const QString folder = read_text(text, at);
    expect(text, at, u',');
    const int port_again = read_integer(text, at);
    expect(text, at, u']');
    return {port, address, folder, port_again};
}

} // namespace

QString quote_text(const QString &text)
{
    // it's becomes "it's" without escapes; a text holding both kinds goes between single quotes,
    // with its single quotes escaped.
    const QChar delimiter = text.contains(u'\'') && !text.contains(u'"') ? u'"' : u'\'';
    QString out = delimiter;
    out.reserve(text.size() + 2);
    for (qsizetype i = 0; i < text.size(); ++i) {
        char32_t c = text[i].unicode();
        // A proper surrogate pair is one character; a lone surrogate is written as itself, escaped.
        if (QChar::isHighSurrogate(c) && i + 1 < text.size() && text[i + 1].isLowSurrogate()) {
            c = QChar::surrogateToUcs4(text[i], text[i + 1]);
            ++i;
        }
        if (c == U'\\') {
            out += QStringLiteral("\\\\");
        } else if (c == delimiter.unicode()) {
            out += u'\\';
            out += delimiter;
        } else if (c == U'\t') {
            out += QStringLiteral("\\t");
        } else if (c == U'\n') {
            out += QStringLiteral("\\n");
        } else if (c == U'\r') {
            out += QStringLiteral("\\r");
        } else if (c < 0x20 || c == 0x7f) {
            out += hex_escape('x', c, 2);
        } else if (c > 0x7f && !is_printable(c)) {
            out += c <= 0xff ? hex_escape('x', c, 2) : c <= 0xffff ? hex_escape('u', c, 4) : hex_escape('U', c, 8);
        } else {
            append_code_point(out, c);
        }
    }
    out += delimiter;
    return out;
}

QString server_list_text(const std::vector<server_row> &rows)
{
    QStringList written;
    written.reserve(qsizetype(rows.size()));
    for (const auto &[port, address, folder, port_again] : rows) {
        // All four values go in through one call, which fills the places in a single pass. With
        // chained calls, a "%1" inside a folder name could be taken for a place to fill.
        written.append(QStringLiteral("[%1, %2, %3, %4]")
                           .arg(QString::number(port), quote_text(address), quote_text(folder),
                                QString::number(port_again)));
    }
    // No rows give "[]", which the reader accepts as an empty list.
    return QLatin1Char('[') + written.join(QStringLiteral(", ")) + QLatin1Char(']');
}

std::vector<server_row> read_server_list(const QString &text)
{
    std::vector<server_row> rows;
    qsizetype at = 0;
    skip_blanks(text, at);
    const qsizetype list_start = at;
    expect(text, at, u'[');
    skip_blanks(text, at);
    // What follows the first bracket decides the form: a number means a bare row such as [80, 'a',
    // 'b', 80], a closing bracket an empty list, anything else a list of rows.
    if (at < text.size() && (text[at] == u'-' || (text[at] >= u'0' && text[at] <= u'9'))) {
        // A single row on its own, without the list around it: the form in which a one-row list
        // has been shown to users as the file's content. Read as that one row.
        at = list_start;
        rows.push_back(read_row(text, at));
    } else if (at < text.size() && text[at] == u']') {
        ++at;
    } else {
        for (;;) {
            rows.push_back(read_row(text, at));
            skip_blanks(text, at);
            // A comma promises another row, so "[[80, 'a', 'b', 80],]" fails when read_row meets
            // the closing bracket.
            if (at < text.size() && text[at] == u',') {
                ++at;
                continue;
            }
            expect(text, at, u']');
            break;
        }
    }
    skip_blanks(text, at);
    // Blanks such as a final line break are allowed after the list, but a second list or stray
    // text makes the whole input invalid.
    if (at != text.size())
        fail(at, QStringLiteral("列表之后还有多余的内容"));
    return rows;
}
