/*
 * Turns a digest into the HTTP request a platform's robot takes, and its answer into a chat_reply;
 * nothing is sent here. make_chat_request() builds the request with as many items as allowed,
 * measures it and rebuilds it with fewer until it fits. request_for() chooses the platform's
 * shape, takes the text from markdown() or post(), and signs it where a secret is set. Words
 * written by people pass through inert() on the way into either form. No state is kept between
 * calls: the time comes in as an argument, so equal input gives equal requests.
 */
#include "app/chat_message.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMessageAuthenticationCode>
#include <QUrl>

namespace {

// Each platform as a file keeps it, as the dialog offers it, and as messages name it.
struct chat_kind_words {
    chat_kind kind;
    // `key` is plain ASCII and read as Latin-1; `title` and `name` are UTF-8 and must be read as
    // such.
    const char *key, *title, *name;
};
// The single table behind titles, names and keys. A new kind needs a row here, or kind_words()
// quietly answers with the first one.
constexpr chat_kind_words KINDS[] = {
    {chat_kind::wecom, "wecom", "企业微信群机器人", "企业微信"},
    {chat_kind::dingtalk, "dingtalk", "钉钉自定义机器人", "钉钉"},
    {chat_kind::feishu, "feishu", "飞书自定义机器人", "飞书"},
};

const chat_kind_words &kind_words(chat_kind kind)
{
    for (const chat_kind_words &words : KINDS)
        if (words.kind == kind)
            return words;
    return KINDS[0];
}

// At most this many items a message, and this many characters of a text's first line.
constexpr std::size_t MOST_ITEMS = 30;
// Counted in QString's UTF-16 units, not bytes; the byte limits are applied later to the whole
// message.
constexpr int LONGEST_LINE = 80;

// A colleague's words made plain text in every platform's markdown: the characters that make
// markup, links, quotes, mentions or tags are given as their full-width forms, which read the
// same in Chinese text and mean nothing to the platform.
QString inert(const QString &text)
{
    // Every character listed must lie between "!" and "~", since the shift below holds just for
    // that range: "*" is 0x2A, and 0x2A - 0x21 + 0xFF01 gives 0xFF0A, the full-width "＊".
    static const QString markup = QStringLiteral("\\`*_[]()#><!|~@{}");
    QString made;
    for (const QChar c : text) {
        // Control characters include line breaks and tabs, so a page name or a person's name
        // cannot start a new line of markup. Format characters include zero-width and direction
        // marks. Surrogates are in neither class, so emoji survive, though ones joined by a
        // zero-width joiner come apart.
        if (c.category() == QChar::Other_Control || c.category() == QChar::Other_Format || c == QChar::LineSeparator
            || c == QChar::ParagraphSeparator)
            continue;
        // U+FF01..U+FF5E are ASCII's "!".."~" in full width.
        made += markup.contains(c) ? QChar(char16_t(c.unicode() - 0x21 + 0xFF01)) : c;
    }
    return made;
}

QString first_line(const QString &text)
{
    // Trimming also removes the carriage return left by a CRLF line end.
    QString line = text.section(QLatin1Char('\n'), 0, 0).trimmed();
    // The ellipsis is part of the limit: a line of 100 becomes 79 characters and the "…", 80 in
    // all.
    if (line.size() > LONGEST_LINE)
        line = line.left(LONGEST_LINE - 1) + QChar(0x2026);
    return line;
}

// An address as a markdown link's target: nothing in it that ends the link early.
QString link_target(const QString &link)
{
    // toEncoded() leaves parentheses as they are, and a ")" would close the markdown target, so
    // they are encoded by hand: "a(1)" becomes "a%281%29".
    QString encoded = QString::fromLatin1(QUrl(link).toEncoded());
    encoded.replace(QLatin1Char('('), QStringLiteral("%28")).replace(QLatin1Char(')'), QStringLiteral("%29"));
    encoded.replace(QLatin1Char(' '), QStringLiteral("%20"));
    return encoded;
}

QString title_of(const chat_digest &digest)
{
    return QStringLiteral("原型“%1”有新的批注").arg(inert(digest.project));
}

// One item in words, its link apart.
QString words_of(const digest_item &item)
{
    // The first line is cut before inert() runs, because inert() removes line breaks and would
    // otherwise run the whole text together. Below, the values go into one arg() call, which fills
    // all the places in a single pass, so a "%1" someone typed stays as typed.
    const QString page = inert(item.page), person = inert(item.person), text = inert(first_line(item.text));
    switch (item.is) {
    case digest_item::what::remark:
        return QStringLiteral("📌 %1 在“%2”批注：%3").arg(person, page, text);
    case digest_item::what::reply:
        return QStringLiteral("💬 %1 回复了“%2”的批注：%3").arg(person, page, text);
    case digest_item::what::resolved:
        return QStringLiteral("✅ “%1”上 %2 的批注已解决：%3").arg(page, person, text);
    }
    return {};
}

const QString PRIVATE_NOTE = QStringLiteral("这个原型仅限受邀的人访问：请先用你自己收到的邀请链接打开它。");

QString more_words(std::size_t left)
{
    return QStringLiteral("还有 %1 条").arg(left);
}

QByteArray json_bytes(const QJsonObject &object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// The markdown of WeCom and DingTalk: the title, the items, what is left, the note.
QString markdown(const chat_digest &digest, std::size_t shown)
{
    // `shown` must not exceed the number of items. With 45 items and 30 shown, the line after the
    // list counts 15; with 0 shown, the title and that count remain.
    QString text = QStringLiteral("### %1\n").arg(title_of(digest));
    // Words and link go in with one arg() call: the encoded link holds sequences such as "%28",
    // which a second call would take for places to fill.
    for (std::size_t i = 0; i < shown; ++i)
        text += QStringLiteral("- %1 [查看](%2)\n").arg(words_of(digest.items[i]), link_target(digest.items[i].link));
    if (shown < digest.items.size())
        text += QStringLiteral("\n%1，[打开原型查看全部](%2)\n").arg(more_words(digest.items.size() - shown), link_target(digest.list_link));
    if (digest.private_server)
        text += QStringLiteral("\n> %1\n").arg(PRIVATE_NOTE);
    return text;
}

// A post's content is an array of lines, each itself an array of parts, so even a single part
// needs this wrapping.
QJsonArray post_line(std::initializer_list<QJsonObject> parts)
{
    QJsonArray line;
    for (const QJsonObject &part : parts)
        line.append(part);
    return line;
}

QJsonObject text_part(const QString &text)
{
    return {{QStringLiteral("tag"), QStringLiteral("text")}, {QStringLiteral("text"), text}};
}

QJsonObject link_part(const QString &text, const QString &href)
{
    return {{QStringLiteral("tag"), QStringLiteral("a")}, {QStringLiteral("text"), text}, {QStringLiteral("href"), href}};
}

// Feishu's post: lines of text and link parts, which the platform never reads as markup.
QJsonObject post(const chat_target &target, const chat_digest &digest, std::size_t shown)
{
    // Links go in as they are, without link_target(): here they are JSON values, with no markdown
    // around them to break.
    QJsonArray lines;
    if (target.mention_all)
        lines.append(post_line({{{QStringLiteral("tag"), QStringLiteral("at")}, {QStringLiteral("user_id"), QStringLiteral("all")}}}));
    for (std::size_t i = 0; i < shown; ++i)
        lines.append(post_line({text_part(words_of(digest.items[i]) + QLatin1Char(' ')), link_part(QStringLiteral("查看"), digest.items[i].link)}));
    if (shown < digest.items.size())
        lines.append(post_line({text_part(more_words(digest.items.size() - shown) + QStringLiteral("，")),
                                link_part(QStringLiteral("打开原型查看全部"), digest.list_link)}));
    if (digest.private_server)
        lines.append(post_line({text_part(PRIVATE_NOTE)}));
    return {{QStringLiteral("post"),
             QJsonObject{{QStringLiteral("zh_cn"), QJsonObject{{QStringLiteral("title"), title_of(digest)}, {QStringLiteral("content"), lines}}}}}};
}

// The key comes first here, while Qt's hash() takes the message first. The two platforms fill
// these roles differently, so check both callers before changing the order.
QByteArray hmac_base64(const QByteArray &key, const QByteArray &message)
{
    return QMessageAuthenticationCode::hash(message, key, QCryptographicHash::Sha256).toBase64();
}

// The request for the first `shown` items.
chat_request request_for(const chat_target &target, const chat_digest &digest, std::size_t shown, std::int64_t now_ms)
{
    chat_request made;
    // measured() reads this count to rebuild the same text, so it must match what the body was
    // built with.
    made.items = shown;
    made.url = target.webhook.trimmed().toUtf8();
    switch (target.kind) {
    case chat_kind::wecom:
        made.body = json_bytes({{QStringLiteral("msgtype"), QStringLiteral("markdown")},
                                {QStringLiteral("markdown"), QJsonObject{{QStringLiteral("content"), markdown(digest, shown)}}}});
        break;
    case chat_kind::dingtalk: {
        made.body = json_bytes({{QStringLiteral("msgtype"), QStringLiteral("markdown")},
                                {QStringLiteral("markdown"), QJsonObject{{QStringLiteral("title"), title_of(digest)},
                                                                         {QStringLiteral("text"), markdown(digest, shown)}}},
                                {QStringLiteral("at"), QJsonObject{{QStringLiteral("isAtAll"), target.mention_all}}}});
        if (!target.secret.isEmpty()) {
            // DingTalk's time is in milliseconds, and the very same digits must go into the query
            // and the signed message.
            const QByteArray timestamp = QByteArray::number(qint64(now_ms));
            const QByteArray secret = target.secret.trimmed().toUtf8();
            // A webhook that already has a query is extended with "&", otherwise one is begun with
            // "?". Base64 may contain "+", "/" and "=", which would be misread in a query, hence
            // the percent encoding.
            made.url += (made.url.contains('?') ? "&" : "?") + QByteArray("timestamp=") + timestamp + "&sign="
                + hmac_base64(secret, timestamp + "\n" + secret).toPercentEncoding();
        }
        break;
    }
    case chat_kind::feishu: {
        QJsonObject body{{QStringLiteral("msg_type"), QStringLiteral("post")}, {QStringLiteral("content"), post(target, digest, shown)}};
        if (!target.secret.isEmpty()) {
            // Feishu takes whole seconds, so 5999 ms gives 5, and the body carries them as a
            // string.
            const QByteArray timestamp = QByteArray::number(qint64(now_ms / 1000));
            body.insert(QStringLiteral("timestamp"), QString::fromLatin1(timestamp));
            // Here the time and the secret together are the key and the message is empty, unlike
            // DingTalk, where the secret is the key and the two together are the message.
            body.insert(QStringLiteral("sign"), QString::fromLatin1(hmac_base64(timestamp + "\n" + target.secret.trimmed().toUtf8(), {})));
        }
        made.body = json_bytes(body);
        break;
    }
    }
    return made;
}

// What the limit is measured on: WeCom's and DingTalk's markdown text, Feishu's whole body.
std::size_t measured(const chat_target &target, const chat_digest &digest, const chat_request &request)
{
    // Bytes, not characters: a Chinese character usually takes three in UTF-8, so 4096 bytes hold
    // about 1365 of them. For Feishu the signature and the JSON around the text count too.
    if (target.kind == chat_kind::feishu)
        return std::size_t(request.body.size());
    return std::size_t(markdown(digest, request.items).toUtf8().size());
}

} // namespace

QString chat_kind_title(chat_kind kind)
{
    return QString::fromUtf8(kind_words(kind).title);
}

QString chat_kind_name(chat_kind kind)
{
    return QString::fromUtf8(kind_words(kind).name);
}

QString chat_kind_key(chat_kind kind)
{
    return QString::fromLatin1(kind_words(kind).key);
}

// The match is exact, case included. An unknown key gives nullopt, on which read_chat() refuses
// the record and the dialog falls back to WeCom.
std::optional<chat_kind> chat_kind_of(const QString &key)
{
    for (const chat_kind_words &words : KINDS)
        if (key == QLatin1String(words.key))
            return words.kind;
    return std::nullopt;
}

bool chat_kind_signs(chat_kind kind)
{
    return kind != chat_kind::wecom;
}

std::size_t chat_size_limit(chat_kind kind)
{
    switch (kind) {
    case chat_kind::wecom:
        return 4096; // markdown.content, in bytes
    case chat_kind::dingtalk:
        return 18000; // the markdown text, under the 20,000 bytes of a message
    case chat_kind::feishu:
        return 20 * 1024; // the request body
    }
    // Reached just by a value outside the enum; it is the smallest of the three limits.
    return 4096;
}

chat_request make_chat_request(const chat_target &target, const chat_digest &digest, std::int64_t now_ms)
{
    // As many items as fit, the rest counted with a link to see them all.
    std::size_t shown = std::min(digest.items.size(), MOST_ITEMS);
    chat_request made = request_for(target, digest, shown, now_ms);
    // Each pass drops the last item and counts it among the rest, so the earliest items stay. At 0
    // the loop ends whatever the size, and the title with the count goes out alone.
    while (shown > 0 && measured(target, digest, made) > chat_size_limit(target.kind))
        made = request_for(target, digest, --shown, now_ms);
    return made;
}

// Takes the same path as a real digest, so the address, the signature and the message's form are
// all tried.
chat_request make_test_request(const chat_target &target, const QString &project, std::int64_t now_ms)
{
    chat_digest digest;
    digest.project = project;
    digest.items.push_back({digest_item::what::remark, QStringLiteral("测试"), QStringLiteral("Plorin Server"),
                            QStringLiteral("这是一条测试消息：新批注会这样发到群里。"), QStringLiteral("http://localhost/")});
    // A copy with the mention off, so a test does not call everyone in the group.
    chat_target quiet = target;
    quiet.mention_all = false;
    return make_chat_request(quiet, digest, now_ms);
}

chat_reply read_chat_reply(chat_kind kind, long http_status, const QByteArray &body)
{
    // A body that is not a JSON object gives an empty one, whose fields are undefined; it then
    // counts as a failure, even with status 200.
    const QJsonObject answer = QJsonDocument::fromJson(body).object();
    const char *code_field = kind == chat_kind::feishu ? "code" : "errcode";
    const char *words_field = kind == chat_kind::feishu ? "msg" : "errmsg";
    QJsonValue code = answer.value(QLatin1String(code_field));
    QJsonValue words = answer.value(QLatin1String(words_field));
    // Feishu's older answers.
    if (kind == chat_kind::feishu && code.isUndefined()) {
        code = answer.value(QStringLiteral("StatusCode"));
        words = answer.value(QStringLiteral("StatusMessage"));
    }
    chat_reply reply;
    // Both are needed, since a platform may refuse a message with status 200 and a code of its
    // own. The code must be a JSON number; a "0" in quotes is no success.
    if (http_status == 200 && code.isDouble() && code.toInteger() == 0) {
        reply.ok = true;
        return reply;
    }
    // Gives 0 when there is no numeric code, which matches none of the codes below, so the HTTP
    // status alone then decides on a retry.
    const qint64 number = code.toInteger();
    if (code.isDouble())
        reply.words = QStringLiteral("%1（%2）").arg(words.toString().left(200)).arg(number);
    else
        reply.words = QStringLiteral("HTTP %1").arg(http_status);
    // Too many messages of late, or the platform's own trouble: later, not never.
    reply.retry = http_status >= 500 || http_status == 429 || number == 45009 || number == -1 || number == 130101
        || number == 11232 || number == 9499;
    return reply;
}
