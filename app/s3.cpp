/*
 * Turns store calls into signed HTTP requests on one libcurl handle, held in `handle`. A path gets
 * the target's prefix in key(), becomes an address in url_of(), goes out through perform() and
 * comes back through read_reply(), which makes a store_answer of the status and the XML error
 * body. Listings come in pages: each_page() follows them for members() and for removing a folder,
 * while make_folder() looks at the first page alone. The requests share the handle, so a store
 * must not run two calls at once.
 */
#include "app/s3.h"

#include "app/curl_transfer.h"
#include "app/curl_use.h"
#include "common/content_types.h"

#include <QUrl>
#include <QXmlStreamReader>

#include <algorithm>

namespace {

// A listing page holds up to a thousand keys.
constexpr std::size_t MOST_ANSWER = 4 * 1024 * 1024;

// Encodes each part by itself, since toPercentEncoding would turn the "/" between them into "%2F":
// "v2/a b.html" becomes "v2/a%20b.html". Empty parts stay, so the key keeps its exact shape.
QByteArray encoded_key(const QString &key)
{
    QByteArray made;
    const QStringList parts = key.split(QLatin1Char('/'));
    for (qsizetype i = 0; i < parts.size(); ++i)
        made += (i ? "/" : "") + QUrl::toPercentEncoding(parts[i]);
    return made;
}

// The text of each element named `name` in an S3 answer, in order.
QStringList texts_of(const QByteArray &xml_bytes, QLatin1String name)
{
    // The reader counts as at its end after a parse error too, so an empty body or one that is not
    // XML ends the loop and gives what was found until then, often nothing.
    QStringList found;
    QXmlStreamReader xml(xml_bytes);
    while (!xml.atEnd())
        if (xml.readNext() == QXmlStreamReader::StartElement && xml.name() == name)
            found.push_back(xml.readElementText(QXmlStreamReader::IncludeChildElements));
    return found;
}

// The type comes from the name in the store, not from a local file. It is a view with no promised
// end mark, so its length goes along.
QByteArray content_type_field(const QString &path)
{
    const std::string_view type = content_type_for(path.toStdString());
    return "Content-Type: " + QByteArray(type.data(), qsizetype(type.size()));
}

// An answer by its status and S3's own error code ("HTTP 403 SignatureDoesNotMatch").
store_answer read_reply(const http_reply &reply)
{
    // No usable HTTP answer came, so there is no status to read: the transfer's own result goes
    // back as it is.
    if (reply.failed)
        return *reply.failed;
    const QStringList codes = texts_of(reply.body, QLatin1String("Code"));
    const QString code = codes.isEmpty() ? QString() : codes.first();
    store_answer answer;
    answer.words = QStringLiteral("HTTP %1").arg(reply.status) + (code.isEmpty() ? QString() : QLatin1Char(' ') + code);
    // A copy may fail after its 200 has gone: the error then comes in the body.
    const bool error_body = reply.body.contains("<Error>");
    if (reply.status >= 200 && reply.status < 300 && !error_body)
        return answer;
    // The code is looked at before the status, because a full store may answer with a status such
    // as 403, which would otherwise read as denied. An error body under a 200 matches none of the
    // status cases and ends as refused unless its code says full.
    if (code == QLatin1String("QuotaExceeded") || code == QLatin1String("EntityTooLarge") || reply.status == 507)
        answer.is = store_answer::result::full;
    else if (reply.status == 401 || reply.status == 403)
        answer.is = store_answer::result::denied;
    else if (reply.status == 404)
        answer.is = store_answer::result::missing;
    else
        answer.is = store_answer::result::refused;
    return answer;
}

// The region in a provider's endpoint name: oss-REGION[-internal].aliyuncs.com,
// cos.REGION.myqcloud.com, s3.REGION.amazonaws.com[.cn] (or s3-REGION). Nothing for the others.
// Read by hand, as everything a store reads (see remote_store.h).
std::optional<QString> provider_region(const QString &host)
{
    const auto between = [&](QStringView before, QStringView after) -> std::optional<QString> {
        // The size check keeps the two ends from sharing characters and the region from being
        // empty: "s3.amazonaws.com" has 16 characters, fewer than "s3." and ".amazonaws.com"
        // together (17), so it gives no region.
        if (!host.startsWith(before) || !host.endsWith(after) || host.size() <= before.size() + after.size())
            return std::nullopt;
        const QString region = host.mid(before.size(), host.size() - before.size() - after.size());
        // A dot or any other character means that more than a region stands between the two ends,
        // and the host is then treated as unknown.
        const bool plain = std::all_of(region.begin(), region.end(), [](QChar c) {
            return (c >= QLatin1Char('a') && c <= QLatin1Char('z')) || (c >= QLatin1Char('0') && c <= QLatin1Char('9')) || c == QLatin1Char('-');
        });
        return plain ? std::optional(region) : std::nullopt;
    };
    if (std::optional<QString> region = between(u"oss-", u".aliyuncs.com")) {
        // "-internal" has 9 characters: "oss-cn-hangzhou-internal.aliyuncs.com" first gives
        // "cn-hangzhou-internal", then "cn-hangzhou". The region is what gets signed; the request
        // still goes to the internal host.
        if (region->endsWith(QLatin1String("-internal")) && region->size() > 9)
            region->chop(9);
        return region;
    }
    if (std::optional<QString> region = between(u"cos.", u".myqcloud.com"))
        return region;
    for (const QStringView before : {u"s3.", u"s3-"})
        for (const QStringView after : {u".amazonaws.com", u".amazonaws.com.cn"})
            if (std::optional<QString> region = between(before, after))
                return region;
    return std::nullopt;
}

} // namespace

QByteArray s3_place::url_of(const QString &key) const
{
    // The bucket itself without a "/" after it: signed as the server reads it.
    const QByteArray path = key.isEmpty() ? QByteArray() : "/" + encoded_key(key);
    return bucket_in_host ? scheme + "://" + QUrl::toPercentEncoding(bucket) + "." + host + (path.isEmpty() ? "/" : path)
                          : scheme + "://" + host + "/" + QUrl::toPercentEncoding(bucket) + path;
}

std::optional<s3_place> read_s3_place(const QString &target)
{
    const QUrl url(target);
    s3_place place;
    if (url.scheme() == QLatin1String("s3"))
        place.scheme = "https";
    else if (url.scheme() == QLatin1String("s3+http"))
        place.scheme = "http";
    else
        return std::nullopt;
    // Skipping empty parts drops doubled and trailing slashes, which keeps "/" off both ends of
    // the prefix, as key() relies on when it joins.
    const QStringList parts = url.path(QUrl::FullyDecoded).split(QLatin1Char('/'), Qt::SkipEmptyParts);
    if (url.host().isEmpty() || parts.isEmpty())
        return std::nullopt;
    // port() is -1 when the target names none, and the host then stands alone.
    place.host = url.host(QUrl::FullyEncoded).toUtf8() + (url.port() > 0 ? ":" + QByteArray::number(url.port()) : QByteArray());
    place.bucket = parts.first();
    place.prefix = parts.mid(1).join(QLatin1Char('/'));
    const std::optional<QString> region = provider_region(url.host());
    // A recognised region is also the sign that the provider wants the bucket as a subdomain, so
    // the two are decided together.
    place.bucket_in_host = region.has_value();
    place.region = region ? region->toUtf8() : QByteArrayLiteral("us-east-1");
    return place;
}

struct s3_store::handle {
    curl_easy easy{curl_easy_init()};
    s3_place place;
    QByteArray access_key, secret, signing;

    // The full key of a path below the target: with prefix "web", "v2/" becomes "web/v2" and an
    // empty path "web". The result never ends in "/" , so callers that need a folder's prefix add
    // one. It is empty only when path and prefix both are, and then stands for the bucket.
    QString key(QString path) const
    {
        while (path.endsWith(QLatin1Char('/')))
            path.chop(1);
        if (place.prefix.isEmpty())
            return path;
        return path.isEmpty() ? place.prefix : place.prefix + QLatin1Char('/') + path;
    }

    // Sends one signed request and waits for its answer. `body` runs after the credentials are set
    // and may set up an upload; whatever it captures by reference has to live until this returns,
    // as must the header list, which libcurl does not copy.
    http_reply perform(std::atomic<bool> &cancel, const QByteArray &url, const char *method, std::initializer_list<QByteArray> fields,
                       const std::function<void(CURL *)> &body = {})
    {
        // The body is not part of the signature: TLS keeps it whole on the way. (No "Expect:" to
        // take libcurl's away: this libcurl would sign the empty field it then does not send.)
        curl_list headers(fields);
        headers.list = curl_slist_append(headers.list, "x-amz-content-sha256: UNSIGNED-PAYLOAD");
        return http_exchange(easy.get(), cancel, url, method, headers.list, MOST_ANSWER, [&](CURL *curl) {
            // libcurl computes the signature itself, with the user name as the key's ID and the
            // password as the secret.
            curl_easy_setopt(curl, CURLOPT_AWS_SIGV4, signing.constData());
            curl_easy_setopt(curl, CURLOPT_USERNAME, access_key.constData());
            curl_easy_setopt(curl, CURLOPT_PASSWORD, secret.constData());
            if (body)
                body(curl);
        });
    }

    // One page of the keys below `prefix` ("a/b/"), folders folded at `delimiter` when given.
    // Parameters in their sorted order: the signature's canonical form.
    http_reply list(std::atomic<bool> &cancel, const QString &prefix, bool folded, const QString &token)
    {
        // Folded, with prefix "a/b/" and no token, this becomes
        // "?delimiter=%2F&list-type=2&prefix=a%2Fb%2F". In a query the slashes are encoded too,
        // unlike in a key's path.
        QByteArray query = "?";
        if (!token.isEmpty())
            query += "continuation-token=" + QUrl::toPercentEncoding(token) + "&";
        if (folded)
            query += "delimiter=%2F&";
        query += "list-type=2&prefix=" + QUrl::toPercentEncoding(prefix);
        return perform(cancel, place.url_of(QString()) + query, nullptr, {});
    }

    // Every page of that listing in turn, each read by `read` (its body) until one fails.
    store_answer each_page(std::atomic<bool> &cancel, const QString &prefix, bool folded,
                           const std::function<store_answer(const QByteArray &)> &read)
    {
        // Empty asks for the first page. Each page but the last names the token of the next, so a
        // page without one ends the loop.
        QString token;
        do {
            const http_reply page = list(cancel, prefix, folded, token);
            store_answer answer = read_reply(page);
            if (answer.ok())
                answer = read(page.body);
            if (!answer.ok())
                return answer;
            const QStringList next = texts_of(page.body, QLatin1String("NextContinuationToken"));
            token = next.isEmpty() ? QString() : next.first();
        } while (!token.isEmpty());
        return {};
    }
};

s3_store::s3_store(s3_place place, QString access_key, QString secret) : curl_(std::make_unique<handle>())
{
    start_curl_once();
    curl_->place = std::move(place);
    curl_->access_key = access_key.toUtf8();
    curl_->secret = secret.toUtf8();
    // Taken from curl_->place, as the parameter has been moved from. Region "us-east-1" gives
    // "aws:amz:us-east-1:s3".
    curl_->signing = "aws:amz:" + curl_->place.region + ":s3";
}

s3_store::~s3_store() = default;

store_answer s3_store::make_folder(const QString &path)
{
    // Nothing to make; the folder's first page of keys tells whether the bucket is there and
    // answers to us, and whether anything is below it already (then listed as a folder that exists).
    const QString folder = curl_->key(path);
    const http_reply reply = curl_->list(stop(), folder.isEmpty() ? QString() : folder + QLatin1Char('/'), true, {});
    store_answer answer = read_reply(reply);
    const QStringList count = texts_of(reply.body, QLatin1String("KeyCount"));
    // Only a count of exactly "0" leaves the answer at done; an answer without a readable count is
    // taken as a folder that exists. Failures keep their own result.
    if (answer.ok() && !(count.size() == 1 && count.first() == QLatin1String("0")))
        answer.is = store_answer::result::exists;
    return answer;
}

store_answer s3_store::read_small(const QString &path, QByteArray &bytes)
{
    const http_reply reply = curl_->perform(stop(), curl_->place.url_of(curl_->key(path)), nullptr, {});
    // Filled whatever the status, so after a failure it may hold the server's error text: look at
    // the result before using it.
    bytes = reply.body;
    return read_reply(reply);
}

store_answer s3_store::write_whole(const QString &path, const QByteArray &bytes)
{
    const QByteArray type = content_type_field(path);
    // These files are replaced under the same name, so "no-cache" has browsers ask again before
    // they reuse a copy. send_file() sends no such field.
    return read_reply(curl_->perform(stop(), curl_->place.url_of(curl_->key(path)), "PUT", {type, "Cache-Control: no-cache"},
                                     [&bytes](CURL *curl) { use_body(curl, bytes); }));
}

store_answer s3_store::send_file(const std::filesystem::path &file, const QString &path, const std::function<void(std::uint64_t)> &sent)
{
    // Opened first, so that an unreadable file fails before any request is made; it stays alive
    // until perform() has returned.
    file_upload upload;
    if (const store_answer opened = upload.open(file, sent); !opened.ok())
        return opened;
    const QByteArray type = content_type_field(path);
    return read_reply(curl_->perform(stop(), curl_->place.url_of(curl_->key(path)), nullptr, {type}, [&](CURL *curl) { upload.use(curl); }));
}

store_answer s3_store::copy_file(const QString &from, const QString &to)
{
    // The source as "/BUCKET/KEY", encoded as a URL's path is.
    const QByteArray source = "x-amz-copy-source: /" + QUrl::toPercentEncoding(curl_->place.bucket) + "/" + encoded_key(curl_->key(from));
    // With no directive about metadata, S3 gives the copy its source's content type and other
    // fields, so none are sent here.
    return read_reply(curl_->perform(stop(), curl_->place.url_of(curl_->key(to)), "PUT", {source}));
}

store_answer s3_store::copy_folder(const QString &, const QString &)
{
    // S3 copies single objects only; a caller has to go through the files with copy_file().
    return {store_answer::result::unsupported, {}};
}

store_answer s3_store::remove(const QString &path, bool folder)
{
    if (!folder)
        return read_reply(curl_->perform(stop(), curl_->place.url_of(curl_->key(path)), "DELETE", {}));
    // Every key below it, page by page.
    return curl_->each_page(stop(), curl_->key(path) + QLatin1Char('/'), false, [&](const QByteArray &page) {
        // The listing is not folded, so keys at any depth come up. They are whole keys with the
        // target's prefix in them, which is why they go to url_of() without key(). One already
        // gone counts as removed; any other failure stops the work with the remaining keys still
        // there.
        for (const QString &key : texts_of(page, QLatin1String("Key"))) {
            const store_answer gone = read_reply(curl_->perform(stop(), curl_->place.url_of(key), "DELETE", {}));
            if (!gone.ok() && gone.is != store_answer::result::missing)
                return gone;
        }
        return store_answer{};
    });
}

store_answer s3_store::members(const QString &path, std::map<QString, store_member> &found)
{
    const QString folder = curl_->key(path);
    const QString prefix = folder.isEmpty() ? QString() : folder + QLatin1Char('/');
    // Folded at "/", so deeper keys come as one CommonPrefixes entry per folder, and only direct
    // members as Contents.
    return curl_->each_page(stop(), prefix, true, [&](const QByteArray &page) {
        QXmlStreamReader xml(page);
        QString key;
        store_member member;
        while (!xml.atEnd()) {
            xml.readNext();
            if (xml.isStartElement()) {
                if (xml.name() == QLatin1String("Contents"))
                    key.clear(), member = {};
                else if (xml.name() == QLatin1String("Key"))
                    key = xml.readElementText();
                else if (xml.name() == QLatin1String("Size"))
                    member.size = xml.readElementText().toULongLong();
                else if (xml.name() == QLatin1String("CommonPrefixes")) {
                    // <CommonPrefixes><Prefix>a/b/</Prefix></CommonPrefixes>: a folder.
                    while (!(xml.readNext() == QXmlStreamReader::EndElement && xml.name() == QLatin1String("CommonPrefixes")) && !xml.atEnd())
                        if (xml.isStartElement() && xml.name() == QLatin1String("Prefix")) {
                            // With prefix "a/", "a/b/" gives "b/": the ending slash stays, as it
                            // marks a folder in `found`.
                            const QString below = xml.readElementText().mid(prefix.size());
                            if (!below.isEmpty())
                                found[below] = {true, 0};
                        }
                }
            } else if (xml.isEndElement() && xml.name() == QLatin1String("Contents") && key.startsWith(prefix) && key.size() > prefix.size()) {
                // Stored at the closing tag, when key and size have both been read in whatever
                // order they came. A key equal to the prefix, an empty object standing for the
                // folder itself, has no name left and is passed over.
                found[key.mid(prefix.size())] = member;
            }
        }
        return store_answer{};
    });
}
