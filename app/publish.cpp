#include "app/publish.h"

#include "app/webdav.h"
#include "common/program_folder.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QUrl>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr const char *MANIFEST_NAME = "published.json";

struct local_file {
    QString path; // below the folder, forward slashes
    fs::path file;
    std::uint64_t size = 0;
    QString sha256;
};

std::optional<QString> sha256_of(const fs::path &file)
{
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return std::nullopt;
    QCryptographicHash hash(QCryptographicHash::Sha256);
    std::string piece(256 * 1024, '\0');
    while (in) {
        in.read(piece.data(), std::streamsize(piece.size()));
        if (in.gcount() > 0)
            hash.addData(QByteArrayView(piece.data(), qsizetype(in.gcount())));
    }
    return QString::fromLatin1(hash.result().toHex());
}

std::optional<std::vector<local_file>> files_of(const fs::path &folder, QString &why)
{
    std::vector<local_file> files;
    std::error_code ec;
    fs::recursive_directory_iterator at(folder, fs::directory_options::skip_permission_denied, ec), end;
    if (ec) {
        why = QStringLiteral("无法读取文件夹（%1）").arg(QString::fromLocal8Bit(ec.message().c_str()));
        return std::nullopt;
    }
    for (; at != end; at.increment(ec)) {
        if (ec)
            break;
        std::error_code type;
        if (at->is_symlink(type) || !at->is_regular_file(type))
            continue;
        local_file file;
        file.file = at->path();
        file.path = QString::fromStdString(path_to_utf8(at->path().lexically_relative(folder)));
        file.path.replace(QLatin1Char('\\'), QLatin1Char('/'));
        file.size = at->file_size(type);
        const std::optional<QString> hash = sha256_of(file.file);
        if (!hash) {
            why = QStringLiteral("无法读取文件：%1").arg(file.path);
            return std::nullopt;
        }
        file.sha256 = *hash;
        files.push_back(std::move(file));
    }
    std::sort(files.begin(), files.end(), [](const local_file &a, const local_file &b) { return a.path < b.path; });
    return files;
}

// The server's own words: its page's title, or the status alone.
QString server_words(const dav_answer &answer)
{
    if (!answer.failure.isEmpty())
        return answer.failure;
    const QRegularExpressionMatch title = QRegularExpression(QStringLiteral("<title>([^<]{1,200})</title>"),
                                                             QRegularExpression::CaseInsensitiveOption)
                                              .match(QString::fromUtf8(answer.body));
    return title.hasMatch() ? QStringLiteral("HTTP %1 %2").arg(answer.status).arg(title.captured(1).trimmed())
                            : QStringLiteral("HTTP %1").arg(answer.status);
}

QString failure_text(const dav_answer &answer, bool making_base = false)
{
    const QString words = server_words(answer);
    switch (answer.why) {
    case dav_answer::trouble::cancelled:
        return QStringLiteral("已取消发布，上一次发布的版本没有改变");
    case dav_answer::trouble::timeout:
        return QStringLiteral("连接服务器超时（%1）").arg(words);
    case dav_answer::trouble::certificate:
        return QStringLiteral("服务器的证书无法验证（%1）").arg(words);
    case dav_answer::trouble::connection:
        return QStringLiteral("无法连接服务器（%1）").arg(words);
    case dav_answer::trouble::none:
        break;
    }
    if (answer.status == 401 || answer.status == 403)
        return QStringLiteral("用户名或密码不对，或没有写入的权限（%1）").arg(words);
    if (answer.status == 507)
        return QStringLiteral("服务器的磁盘已满（%1）").arg(words);
    if (making_base && (answer.status == 404 || answer.status == 409))
        return QStringLiteral("服务器上没有这个文件夹（%1）").arg(words);
    return QStringLiteral("服务器拒绝了发布（%1）").arg(words);
}

// The page colleagues open: the newest version at once, the earlier ones listed.
QByteArray index_page(const QString &name, const QJsonArray &versions)
{
    const auto escaped = [](const QString &text) { return text.toHtmlEscaped(); };
    const QJsonObject newest = versions.last().toObject();
    const QString entry = newest.value(QStringLiteral("entry")).toString();
    QString list;
    for (qsizetype i = versions.size(); i-- > 0;) {
        const QJsonObject v = versions[i].toObject();
        list += QStringLiteral("<li><a href=\"%1\">第 %2 版</a> · %3</li>")
                    .arg(escaped(v.value(QStringLiteral("entry")).toString()))
                    .arg(v.value(QStringLiteral("n")).toInt())
                    .arg(escaped(v.value(QStringLiteral("time")).toString()));
    }
    const QString page = QStringLiteral(
        "<!DOCTYPE html><html lang=\"zh-CN\"><head><meta charset=\"utf-8\">"
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\"><title>%1</title>"
        "<script>if (location.hash !== '#list') location.replace(%2);</script></head>"
        "<body style=\"font: 15px/1.6 system-ui, sans-serif; max-width: 640px; margin: 24px auto; padding: 0 16px\">"
        "<h1>%1</h1><p><a href=\"%3\">打开最新的第 %4 版</a></p>"
        "<p>这是导出的原样副本：没有批注、自动刷新和邀请链接。</p><h2>所有版本</h2><ul>%5</ul></body></html>\n")
                             .arg(escaped(name), QString::fromUtf8(QJsonDocument(QJsonArray{entry}).toJson(QJsonDocument::Compact)).mid(1).chopped(1),
                                  escaped(entry))
                             .arg(newest.value(QStringLiteral("n")).toInt())
                             .arg(list);
    return page.toUtf8();
}

} // namespace

std::optional<publish_target> read_publish_target(const QString &text, QString &why)
{
    const QUrl url(text.trimmed(), QUrl::StrictMode);
    publish_target target;
    if (!url.isValid() || url.host().isEmpty()) {
        why = QStringLiteral("发布地址不对：请填写 https://、http:// 或 sftp:// 开头的地址");
        return std::nullopt;
    }
    if (url.scheme() == QLatin1String("https") || url.scheme() == QLatin1String("http"))
        target.is = publish_target::kind::webdav;
    else if (url.scheme() == QLatin1String("sftp"))
        target.is = publish_target::kind::sftp;
    else {
        why = QStringLiteral("发布地址不对：请填写 https://、http:// 或 sftp:// 开头的地址");
        return std::nullopt;
    }
    if (!url.password().isEmpty()) {
        why = QStringLiteral("发布地址里不能写密码");
        return std::nullopt;
    }
    target.user = url.userName();
    QUrl bare = url;
    bare.setUserInfo({});
    bare.setQuery(QString());
    bare.setFragment(QString());
    target.base = bare.toString(QUrl::FullyEncoded);
    while (target.base.endsWith(QLatin1Char('/')))
        target.base.chop(1);
    return target;
}

publish_outcome publish_folder(const fs::path &folder, const publish_target &target, const QString &password,
                               const std::function<void(const publish_progress &)> &progress, std::atomic<bool> *cancel)
{
    publish_outcome outcome;
    if (target.is != publish_target::kind::webdav) {
        outcome.failure = QStringLiteral("这个版本还不能发布到 SFTP，请使用 WebDAV 地址");
        return outcome;
    }
    QString why;
    const std::optional<std::vector<local_file>> files = files_of(folder, why);
    if (!files) {
        outcome.failure = why;
        return outcome;
    }
    const QString name = QString::fromStdString(path_to_utf8(folder.filename().empty() ? folder.parent_path().filename() : folder.filename()));
    webdav dav(target.user, password);
    std::atomic<bool> never{false};
    const auto cancelled = [&] { return cancel && cancel->load(); };
    const QByteArray base = target.base.toUtf8() + "/" + QUrl::toPercentEncoding(name) + "/";
    outcome.address = QString::fromUtf8(base);

    // The project's folder: made once, and the server's own refusal said as it is.
    dav_answer made = dav.make_folder(base);
    if (!made.ok() && made.status != 405) {
        outcome.failure = failure_text(made, true);
        return outcome;
    }
    // What was published before: its versions, and the files of the newest.
    QJsonArray versions;
    std::map<QString, QString> before; // path → sha256 in the newest version
    int newest = 0;
    const dav_answer manifest = dav.get(base + MANIFEST_NAME);
    if (manifest.ok()) {
        versions = QJsonDocument::fromJson(manifest.body).object().value(QStringLiteral("versions")).toArray();
        if (!versions.isEmpty()) {
            const QJsonObject last = versions.last().toObject();
            newest = last.value(QStringLiteral("n")).toInt();
            const QJsonObject kept = last.value(QStringLiteral("files")).toObject();
            for (auto at = kept.begin(); at != kept.end(); ++at)
                before[at.key()] = at.value().toObject().value(QStringLiteral("sha256")).toString();
        }
    } else if (manifest.status != 404) {
        outcome.failure = failure_text(manifest);
        return outcome;
    }
    outcome.version = newest + 1;
    const QByteArray version_base = base + "v" + QByteArray::number(outcome.version) + "/";
    const QByteArray previous_base = base + "v" + QByteArray::number(newest) + "/";

    // The version before, copied whole on the server in one request: what did not change never
    // crosses the network, nor costs a request a file. Already there: an interrupted publish,
    // picked up below.
    if (newest > 0) {
        const dav_answer copied = dav.copy_folder(previous_base, version_base);
        if (!copied.ok() && copied.status != 412) {
            if (copied.why != dav_answer::trouble::none || copied.status == 401 || copied.status == 507) {
                outcome.failure = failure_text(copied);
                return outcome;
            }
            // A server that will not copy a folder: each unchanged file is copied below.
        }
    }
    // The folders of the new version, parents first; what is already there is kept where it is
    // known to be this version's (each file was written whole, or not at all).
    std::set<QString> folders{QString()};
    for (const local_file &file : *files)
        for (qsizetype at = file.path.indexOf(QLatin1Char('/')); at >= 0; at = file.path.indexOf(QLatin1Char('/'), at + 1))
            folders.insert(file.path.left(at + 1));
    std::map<QString, dav_member> there;
    for (const QString &path : folders) {
        const QByteArray url = version_base + encoded_path(path);
        dav_answer answer = dav.make_folder(url);
        if (answer.status == 405) {
            std::map<QString, dav_member> members;
            answer = dav.members(url, members);
            for (const auto &[member, facts] : members)
                there[path + member] = facts;
        }
        if (!answer.ok()) {
            outcome.failure = failure_text(answer);
            return outcome;
        }
    }

    publish_progress shown;
    shown.files_total = files->size();
    for (const local_file &file : *files)
        shown.bytes_total += file.size;
    if (progress)
        progress(shown);
    for (const local_file &file : *files) {
        if (cancelled()) {
            outcome.failure = failure_text({0, {}, QStringLiteral("cancelled"), dav_answer::trouble::cancelled});
            return outcome;
        }
        const QByteArray url = version_base + encoded_path(file.path);
        const auto already = there.find(file.path);
        const auto earlier = before.find(file.path);
        // There with its size, and either unchanged since the version before (copied with it) or
        // new since then (sent by an interrupted publish): a changed file of the same size is sent.
        const bool unchanged = earlier != before.end() && earlier->second == file.sha256;
        dav_answer answer;
        if (already != there.end() && !already->second.folder && already->second.size == file.size
            && (unchanged || earlier == before.end())) {
            ++outcome.files_kept;
            answer.status = 204;
        } else {
            if (unchanged) {
                answer = dav.copy(previous_base + encoded_path(file.path), url);
                if (answer.ok())
                    ++outcome.files_copied;
            }
            if (!answer.ok() && answer.why == dav_answer::trouble::none && !(answer.status == 401 || answer.status == 507)) {
                const std::uint64_t sent_before = shown.bytes_done;
                answer = dav.put_file(file.file, url, [&](std::uint64_t piece) {
                    shown.bytes_done += piece;
                    if (progress)
                        progress(shown);
                });
                if (answer.ok()) {
                    ++outcome.files_sent;
                    outcome.bytes_sent += file.size;
                }
                shown.bytes_done = sent_before;
            }
        }
        if (!answer.ok()) {
            if (cancel && cancel->load())
                answer.why = dav_answer::trouble::cancelled;
            outcome.failure = failure_text(answer);
            return outcome;
        }
        ++shown.files_done;
        shown.bytes_done += file.size;
        if (progress)
            progress(shown);
    }

    // What the version before had and the folder no longer has goes from the copy.
    std::set<QString> wanted;
    for (const local_file &file : *files)
        wanted.insert(file.path);
    for (const auto &[path, facts] : there) {
        if (facts.folder ? folders.count(path) : wanted.count(path))
            continue;
        const dav_answer answer = dav.remove(version_base + encoded_path(path));
        if (!answer.ok() && answer.status != 404) {
            outcome.failure = failure_text(answer);
            return outcome;
        }
    }

    // Checked before anyone is sent there: every file, with its size.
    std::map<QString, dav_member> published;
    for (const QString &path : folders) {
        std::map<QString, dav_member> members;
        const dav_answer answer = dav.members(version_base + encoded_path(path), members);
        if (!answer.ok()) {
            outcome.failure = failure_text(answer);
            return outcome;
        }
        for (const auto &[member, facts] : members)
            published[path + member] = facts;
    }
    for (const local_file &file : *files) {
        const auto found = published.find(file.path);
        if (found == published.end() || found->second.size != file.size) {
            outcome.failure = QStringLiteral("服务器上的副本不完整：%1 不在或大小不对，上一次发布的版本没有改变").arg(file.path);
            return outcome;
        }
    }

    // Then the switch: the list of versions, and the page that opens the newest, one step each.
    QJsonObject manifest_files;
    for (const local_file &file : *files)
        manifest_files.insert(file.path, QJsonObject{{QStringLiteral("size"), qint64(file.size)}, {QStringLiteral("sha256"), file.sha256}});
    const bool has_start = std::any_of(files->begin(), files->end(), [](const local_file &f) { return f.path == QLatin1String("start.html"); });
    const QString entry = QStringLiteral("v%1/%2").arg(outcome.version).arg(has_start ? QStringLiteral("start.html") : QString());
    for (qsizetype i = 0; i < versions.size(); ++i) {
        QJsonObject v = versions[i].toObject();
        v.remove(QStringLiteral("files")); // only the newest's are compared with
        versions[i] = v;
    }
    versions.append(QJsonObject{{QStringLiteral("n"), outcome.version},
                                {QStringLiteral("time"), QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm"))},
                                {QStringLiteral("entry"), entry},
                                {QStringLiteral("files"), manifest_files}});
    for (const auto &[url, bytes] : {std::pair{base + MANIFEST_NAME, QJsonDocument(QJsonObject{{QStringLiteral("versions"), versions}}).toJson()},
                                     std::pair{base + "index.html", index_page(name, versions)}}) {
        const dav_answer answer = dav.put_bytes(url, bytes);
        if (!answer.ok()) {
            outcome.failure = failure_text(answer);
            return outcome;
        }
    }
    outcome.entry = entry;
    outcome.ok = true;
    return outcome;
}
