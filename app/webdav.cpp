/*
 * Carries out the operations of a remote store as WebDAV requests on one curl handle. Each method
 * builds its URL with handle::url, sends through handle::perform, which adds the login, and turns
 * the reply into a store_answer with read_reply. Statuses that mean something particular to one
 * method, such as 405 for a folder to be made, are passed to read_reply as a small function.
 * members() also reads the XML that comes back and adds what it finds to the caller's map.
 */
#include "app/webdav.h"

#include "app/curl_transfer.h"
#include "app/curl_use.h"

#include <QUrl>
#include <QXmlStreamReader>

#include <functional>

namespace {

// A folder's listing of thousands of files is kept whole.
constexpr std::size_t MOST_ANSWER = 4 * 1024 * 1024;

// An answer by its status; `also` says what a status means for this request in particular.
store_answer read_reply(const http_reply &reply, const std::function<std::optional<store_answer::result>(long)> &also = {})
{
    // A transfer that failed has no status to judge, so its own answer is passed on before
    // anything else.
    if (reply.failed)
        return *reply.failed;
    store_answer answer;
    answer.words = server_words(reply.status, reply.body);
    // Any 2xx is a success, which takes in 201 for something created and the 207 that PROPFIND
    // answers with. `also` is not asked about these.
    if (reply.status >= 200 && reply.status < 300)
        return answer;
    const std::optional<store_answer::result> special = also ? also(reply.status) : std::nullopt;
    // The request's own meaning comes before the general ones. 409 counts as missing because
    // WebDAV gives it when the parent folder is not there.
    answer.is = special                                       ? *special
        : reply.status == 401 || reply.status == 403         ? store_answer::result::denied
        : reply.status == 507                                ? store_answer::result::full
        : reply.status == 404 || reply.status == 409         ? store_answer::result::missing
                                                             : store_answer::result::refused;
    return answer;
}

} // namespace

struct webdav_store::handle {
    curl_easy easy{curl_easy_init()};
    QByteArray base, user, password;
    // A folder's own "/" is added where the method needs it.
    QByteArray url(QString path) const
    {
        // Trailing slashes are dropped so that a caller adding "/" gets exactly one: "a b/"
        // becomes base + "/a%20b". An empty path, or one of slashes alone, is the base itself.
        while (path.endsWith(QLatin1Char('/')))
            path.chop(1);
        return path.isEmpty() ? base : base + "/" + encoded_path(path);
    }

    // Everything a request to the server has, whatever its method.
    http_reply perform(std::atomic<bool> &cancel, const QByteArray &url, const char *method, curl_slist *fields,
                       const std::function<void(CURL *)> &body)
    {
        // The one handle is reused for each request, which is what lets libcurl keep the
        // connection. `body` comes last and adds what is particular to the method.
        return http_exchange(easy.get(), cancel, url, method, fields, MOST_ANSWER, [&](CURL *curl) {
            if (!user.isEmpty()) {
                // Sent with the first request: over HTTPS, as the team's storage is reached.
                curl_easy_setopt(curl, CURLOPT_HTTPAUTH, long(CURLAUTH_BASIC));
                // Name and password are set apart, not as one "user:password" text, so a colon in
                // the name does no harm. libcurl copies both strings.
                curl_easy_setopt(curl, CURLOPT_USERNAME, user.constData());
                curl_easy_setopt(curl, CURLOPT_PASSWORD, password.constData());
            }
            if (body)
                body(curl);
        });
    }
};

webdav_store::webdav_store(QByteArray base, QString user, QString password) : curl_(std::make_unique<handle>())
{
    start_curl_once();
    curl_->base = std::move(base);
    curl_->user = user.toUtf8();
    curl_->password = password.toUtf8();
}

// Defined here because the header only declares `handle`, and unique_ptr needs the whole type to
// delete it.
webdav_store::~webdav_store() = default;

store_answer webdav_store::make_folder(const QString &path)
{
    // 405: a folder (or anything) is there already.
    return read_reply(curl_->perform(stop(), curl_->url(path) + "/", "MKCOL", nullptr, {}), [](long status) {
        return status == 405 ? std::optional(store_answer::result::exists) : std::nullopt;
    });
}

store_answer webdav_store::read_small(const QString &path, QByteArray &bytes)
{
    // No method is named and no body set, which leaves a plain GET.
    const http_reply reply = curl_->perform(stop(), curl_->url(path), nullptr, nullptr, {});
    // Filled whatever the status, so on a refusal `bytes` holds the server's error page; the
    // answer has to be checked before they are used.
    bytes = reply.body;
    return read_reply(reply);
}

store_answer webdav_store::write_whole(const QString &path, const QByteArray &bytes)
{
    // An empty "Expect:" stops libcurl from asking for "100 Continue" first and waiting for it.
    // The list is a local because libcurl keeps only a pointer to it, so it must last until the
    // request is over.
    curl_list fields({"Expect:"});
    return read_reply(curl_->perform(stop(), curl_->url(path), "PUT", fields.list, [&bytes](CURL *curl) { use_body(curl, bytes); }));
}

store_answer webdav_store::send_file(const std::filesystem::path &file, const QString &path, const std::function<void(std::uint64_t)> &sent)
{
    // Must outlive the request, which reads from it. A file that cannot be opened ends here,
    // before anything is sent.
    file_upload upload;
    if (const store_answer opened = upload.open(file, sent); !opened.ok())
        return opened;
    curl_list fields({"Expect:"});
    return read_reply(curl_->perform(stop(), curl_->url(path), nullptr, fields.list, [&](CURL *curl) { upload.use(curl); }));
}

namespace {

// What a refused COPY means for both kinds of copy: something at the destination already, or a
// server that cannot copy this way. Other statuses fall through to the general reading in
// read_reply.
std::optional<store_answer::result> copy_meaning(long status)
{
    if (status == 412)
        return store_answer::result::exists;
    if (status == 405 || status == 501 || status == 502)
        return store_answer::result::unsupported;
    return std::nullopt;
}

} // namespace

store_answer webdav_store::copy_file(const QString &from, const QString &to)
{
    // The destination is a whole encoded URL, made by the same url() as the source. "Overwrite: T"
    // replaces a file already there.
    curl_list fields({"Destination: " + curl_->url(to), "Overwrite: T"});
    return read_reply(curl_->perform(stop(), curl_->url(from), "COPY", fields.list, {}), copy_meaning);
}

store_answer webdav_store::copy_folder(const QString &from, const QString &to)
{
    // "Overwrite: F" makes the server answer 412 when the destination exists, which copy_meaning
    // turns into `exists`, so an existing folder is not replaced or merged into.
    curl_list fields({"Destination: " + curl_->url(to) + "/", "Overwrite: F", "Depth: infinity"});
    return read_reply(curl_->perform(stop(), curl_->url(from) + "/", "COPY", fields.list, {}), copy_meaning);
}

store_answer webdav_store::remove(const QString &path, bool folder)
{
    return read_reply(curl_->perform(stop(), curl_->url(path) + (folder ? "/" : ""), "DELETE", nullptr, {}));
}

store_answer webdav_store::members(const QString &path, std::map<QString, store_member> &found)
{
    static const QByteArray ASKED = "<?xml version=\"1.0\" encoding=\"utf-8\"?><D:propfind xmlns:D=\"DAV:\"><D:prop>"
                                    "<D:resourcetype/><D:getcontentlength/></D:prop></D:propfind>";
    curl_list fields({"Depth: 1", "Content-Type: application/xml; charset=utf-8", "Expect:"});
    const QByteArray url = curl_->url(path) + "/";
    const http_reply reply = curl_->perform(stop(), url, "PROPFIND", fields.list, [](CURL *curl) { use_body(curl, ASKED); });
    const store_answer answer = read_reply(reply);
    if (!answer.ok())
        return answer;
    // Decoded, as the hrefs are below, so that a server which escapes characters differently still
    // matches. It ends in "/", since the URL does.
    const QString asked = QUrl::fromPercentEncoding(QUrl::fromEncoded(url).path(QUrl::FullyEncoded).toUtf8());
    QXmlStreamReader xml(reply.body);
    QString href;
    store_member member;
    while (!xml.atEnd()) {
        xml.readNext();
        if (xml.isStartElement() && xml.namespaceUri() == QLatin1String("DAV:")) {
            // Each response starts clean, so the size or folder mark of one member cannot pass to
            // the next.
            if (xml.name() == QLatin1String("response"))
                href.clear(), member = {};
            else if (xml.name() == QLatin1String("href"))
                href = xml.readElementText();
            else if (xml.name() == QLatin1String("getcontentlength"))
                member.size = xml.readElementText().toULongLong();
            else if (xml.name() == QLatin1String("collection"))
                member.folder = true;
        } else if (xml.isEndElement() && xml.namespaceUri() == QLatin1String("DAV:") && xml.name() == QLatin1String("response")) {
            // The href may be a path or a whole URL.
            const QString at = QUrl::fromPercentEncoding(QUrl(href).path(QUrl::FullyEncoded).toUtf8());
            // The listing includes the folder itself, whose path is no longer than `asked`; it is
            // left out here. For "/dav/x/", an href of "/dav/x/a.html" leaves "a.html".
            if (!at.startsWith(asked) || at.size() <= asked.size())
                continue;
            QString name = at.mid(asked.size());
            if (name.startsWith(QLatin1Char('/')))
                name.remove(0, 1);
            // Folders end in "/" in the map whether or not the server wrote it, so their names
            // tell them from files.
            if (member.folder && !name.endsWith(QLatin1Char('/')))
                name += QLatin1Char('/');
            if (!name.isEmpty() && name != QLatin1String("/"))
                found[name] = member;
        }
    }
    return answer;
}

// Read by hand, as everything a store reads (see remote_store.h).
QString server_words(long status, const QByteArray &page)
{
    // Lowering changes ASCII letters in place, so positions found here hold in `page` too. Only
    // the first 64 KiB are searched.
    const QByteArray lower = page.left(64 * 1024).toLower();
    const qsizetype open = lower.indexOf("<title>");
    const qsizetype from = open + qsizetype(sizeof("<title>") - 1);
    const qsizetype close = open < 0 ? -1 : lower.indexOf('<', from);
    // Without a title, `close` is -1 and the test fails. A title longer than 200 bytes, or with
    // another tag inside, is not used either.
    QString title = close > from && close - from <= 200 && lower.mid(close, 8) == "</title>"
        ? QString::fromUtf8(page.mid(from, close - from)).trimmed()
        : QString();
    // Apache's pages are titled "401 Unauthorized": the status once is enough.
    if (title.startsWith(QString::number(status) + QLatin1Char(' ')))
        title = title.mid(QString::number(status).size() + 1);
    return !title.isEmpty() ? QStringLiteral("HTTP %1 %2").arg(status).arg(title) : QStringLiteral("HTTP %1").arg(status);
}

QByteArray encoded_path(const QString &path)
{
    QByteArray made;
    const QStringList segments = path.split(QLatin1Char('/'));
    for (qsizetype i = 0; i < segments.size(); ++i) {
        if (i > 0)
            made += '/';
        // Encoded apart from the slashes, which would otherwise become %2F and join the segments
        // into one name.
        made += QUrl::toPercentEncoding(segments[i]);
    }
    return made;
}
