#include "app/webdav.h"

#include "app/curl_use.h"

#include <QUrl>
#include <QXmlStreamReader>

#include <curl/curl.h>

#include <fstream>

namespace {

// A folder's listing of thousands of files is kept whole.
constexpr std::size_t MOST_ANSWER = 4 * 1024 * 1024;

int still_wanted(void *cancel, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    return static_cast<std::atomic<bool> *>(cancel)->load() ? 1 : 0;
}

struct file_upload {
    std::ifstream in;
    const std::function<void(std::uint64_t)> *sent = nullptr;
};

std::size_t read_file(char *into, std::size_t size, std::size_t count, void *source)
{
    auto *upload = static_cast<file_upload *>(source);
    upload->in.read(into, std::streamsize(size * count));
    const std::size_t got = std::size_t(upload->in.gcount());
    if (got == 0 && upload->in.bad())
        return CURL_READFUNC_ABORT;
    if (got > 0 && upload->sent && *upload->sent)
        (*upload->sent)(got);
    return got;
}

// libcurl rewinds a body it must send again (a connection that closed before the answer).
int seek_file(void *source, curl_off_t offset, int origin)
{
    auto *upload = static_cast<file_upload *>(source);
    upload->in.clear();
    upload->in.seekg(offset, origin == SEEK_SET ? std::ios::beg : origin == SEEK_CUR ? std::ios::cur : std::ios::end);
    return upload->in ? CURL_SEEKFUNC_OK : CURL_SEEKFUNC_FAIL;
}

} // namespace

struct webdav::handle {
    CURL *curl = nullptr;
    QByteArray user, password;
    ~handle()
    {
        if (curl)
            curl_easy_cleanup(curl);
    }
};

webdav::webdav(QString user, QString password) : curl_(std::make_unique<handle>())
{
    start_curl_once();
    curl_->curl = curl_easy_init();
    curl_->user = user.toUtf8();
    curl_->password = password.toUtf8();
}

webdav::~webdav() = default;

namespace {

// Everything a request to the server has, whatever its method.
dav_answer perform(CURL *curl, const QByteArray &user, const QByteArray &password, std::atomic<bool> &cancel, const QByteArray &url,
                   const char *method, curl_slist *fields, const std::function<void(CURL *)> &body)
{
    dav_answer answer;
    curl_easy_reset(curl);
    char error[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(curl, CURLOPT_URL, url.constData());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    if (!user.isEmpty()) {
        // Sent with the first request: over HTTPS, as the team's storage is reached.
        curl_easy_setopt(curl, CURLOPT_HTTPAUTH, long(CURLAUTH_BASIC));
        curl_easy_setopt(curl, CURLOPT_USERNAME, user.constData());
        curl_easy_setopt(curl, CURLOPT_PASSWORD, password.constData());
    }
    if (method)
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method);
    if (fields)
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, fields);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 15L);
    // A transfer that stalls for half a minute has failed, however large the file.
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, 30L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
#ifdef _WIN32
    curl_easy_setopt(curl, CURLOPT_SSL_OPTIONS, long(CURLSSLOPT_NATIVE_CA));
#endif
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
    bounded_answer kept;
    kept.most = MOST_ANSWER;
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, keep_bounded_answer);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &kept);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, still_wanted);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &cancel);
    if (body)
        body(curl);
    const CURLcode code = curl_easy_perform(curl);
    if (code != CURLE_OK) {
        // libcurl's words name the host at most: never the password.
        answer.failure = QString::fromUtf8(error[0] ? error : curl_easy_strerror(code));
        answer.why = code == CURLE_ABORTED_BY_CALLBACK ? dav_answer::trouble::cancelled
            : code == CURLE_OPERATION_TIMEDOUT         ? dav_answer::trouble::timeout
            : code == CURLE_PEER_FAILED_VERIFICATION || code == CURLE_SSL_CACERT_BADFILE || code == CURLE_SSL_CONNECT_ERROR
            ? dav_answer::trouble::certificate
            : dav_answer::trouble::connection;
        return answer;
    }
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
    answer.body = std::move(kept.bytes);
    return answer;
}

struct fields_list {
    curl_slist *list = nullptr;
    fields_list(std::initializer_list<QByteArray> fields)
    {
        for (const QByteArray &field : fields)
            list = curl_slist_append(list, field.constData());
    }
    ~fields_list() { curl_slist_free_all(list); }
};

} // namespace

dav_answer webdav::make_folder(const QByteArray &url)
{
    return perform(curl_->curl, curl_->user, curl_->password, cancel, url, "MKCOL", nullptr, {});
}

dav_answer webdav::get(const QByteArray &url)
{
    return perform(curl_->curl, curl_->user, curl_->password, cancel, url, nullptr, nullptr, {});
}

dav_answer webdav::put_bytes(const QByteArray &url, const QByteArray &bytes)
{
    fields_list fields({"Expect:"});
    return perform(curl_->curl, curl_->user, curl_->password, cancel, url, "PUT", fields.list, [&bytes](CURL *curl) {
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, bytes.constData());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(bytes.size()));
    });
}

dav_answer webdav::put_file(const std::filesystem::path &file, const QByteArray &url, const std::function<void(std::uint64_t)> &sent)
{
    file_upload upload;
    upload.in.open(file, std::ios::binary);
    upload.sent = &sent;
    std::error_code ec;
    const std::uint64_t size = std::filesystem::file_size(file, ec);
    if (!upload.in || ec) {
        dav_answer failed;
        failed.failure = QStringLiteral("无法读取文件");
        failed.why = dav_answer::trouble::connection;
        return failed;
    }
    fields_list fields({"Expect:"});
    return perform(curl_->curl, curl_->user, curl_->password, cancel, url, nullptr, fields.list, [&](CURL *curl) {
        curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(curl, CURLOPT_READFUNCTION, read_file);
        curl_easy_setopt(curl, CURLOPT_READDATA, &upload);
        curl_easy_setopt(curl, CURLOPT_SEEKFUNCTION, seek_file);
        curl_easy_setopt(curl, CURLOPT_SEEKDATA, &upload);
        curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, curl_off_t(size));
    });
}

dav_answer webdav::copy(const QByteArray &from, const QByteArray &to)
{
    fields_list fields({"Destination: " + to, "Overwrite: T"});
    return perform(curl_->curl, curl_->user, curl_->password, cancel, from, "COPY", fields.list, {});
}

dav_answer webdav::copy_folder(const QByteArray &from, const QByteArray &to)
{
    fields_list fields({"Destination: " + to, "Overwrite: F", "Depth: infinity"});
    return perform(curl_->curl, curl_->user, curl_->password, cancel, from, "COPY", fields.list, {});
}

dav_answer webdav::remove(const QByteArray &url)
{
    return perform(curl_->curl, curl_->user, curl_->password, cancel, url, "DELETE", nullptr, {});
}

dav_answer webdav::members(const QByteArray &url, std::map<QString, dav_member> &found)
{
    static const QByteArray ASKED = "<?xml version=\"1.0\" encoding=\"utf-8\"?><D:propfind xmlns:D=\"DAV:\"><D:prop>"
                                    "<D:resourcetype/><D:getcontentlength/></D:prop></D:propfind>";
    fields_list fields({"Depth: 1", "Content-Type: application/xml; charset=utf-8", "Expect:"});
    dav_answer answer = perform(curl_->curl, curl_->user, curl_->password, cancel, url, "PROPFIND", fields.list, [](CURL *curl) {
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, ASKED.constData());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(ASKED.size()));
    });
    if (!answer.ok())
        return answer;
    const QString asked = QUrl::fromPercentEncoding(QUrl::fromEncoded(url).path(QUrl::FullyEncoded).toUtf8());
    QXmlStreamReader xml(answer.body);
    QString href;
    dav_member member;
    while (!xml.atEnd()) {
        xml.readNext();
        if (xml.isStartElement() && xml.namespaceUri() == QLatin1String("DAV:")) {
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
            QString path = QUrl::fromPercentEncoding(QUrl(href).path(QUrl::FullyEncoded).toUtf8());
            if (!path.startsWith(asked) || path.size() <= asked.size())
                continue;
            QString name = path.mid(asked.size());
            if (name.startsWith(QLatin1Char('/')))
                name.remove(0, 1);
            if (!name.isEmpty() && name != QLatin1String("/"))
                found[name] = member;
        }
    }
    return answer;
}

QByteArray encoded_path(const QString &path)
{
    QByteArray made;
    const QStringList segments = path.split(QLatin1Char('/'));
    for (qsizetype i = 0; i < segments.size(); ++i) {
        if (i > 0)
            made += '/';
        made += QUrl::toPercentEncoding(segments[i]);
    }
    return made;
}
