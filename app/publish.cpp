#include "app/publish.h"

#include "app/s3.h"
#include "app/sftp.h"
#include "app/store_names.h"
#include "app/webdav.h"
#include "common/program_folder.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUrl>

#include <algorithm>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr const char *MANIFEST_NAME = "published.json";
// Requests under way at once while files are sent: enough to hide a round trip, few enough for a
// small NAS and for an SSH server's limit on logins at once.
constexpr std::size_t CONNECTIONS = 4;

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
        // Part by part: on Linux a backslash is a letter of a name, never a separator.
        QStringList parts;
        for (const fs::path &part : at->path().lexically_relative(folder))
            parts.push_back(QString::fromStdString(path_to_utf8(part)));
        file.path = parts.join(QLatin1Char('/'));
        if (const std::optional<QString> unsafe = unpublishable_path(file.path)) {
            why = *unsafe;
            return std::nullopt;
        }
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

QString failure_text(const store_answer &answer, bool making_base = false)
{
    const QString &words = answer.words;
    switch (answer.is) {
    case store_answer::result::cancelled:
        return QStringLiteral("已取消发布，上一次发布的版本没有改变");
    case store_answer::result::timeout:
        return QStringLiteral("连接服务器超时（%1）").arg(words);
    case store_answer::result::certificate:
        return QStringLiteral("服务器的证书无法验证（%1）").arg(words);
    case store_answer::result::host_key:
        return QStringLiteral("服务器的主机密钥不是确认过的那个（%1）").arg(words);
    case store_answer::result::connection:
        return QStringLiteral("无法连接服务器（%1）").arg(words);
    case store_answer::result::denied:
        return QStringLiteral("用户名或密码不对，或没有写入的权限（%1）").arg(words);
    case store_answer::result::full:
        return QStringLiteral("服务器的磁盘已满（%1）").arg(words);
    case store_answer::result::missing:
        if (making_base)
            return QStringLiteral("服务器上没有这个文件夹（%1）").arg(words);
        break;
    case store_answer::result::done:
    case store_answer::result::exists:
    case store_answer::result::unsupported:
    case store_answer::result::refused:
        break;
    }
    return QStringLiteral("服务器拒绝了发布（%1）").arg(words);
}

// Where the answer ends a publish: anything but a refusal of this one request.
bool ends_publish(const store_answer &answer)
{
    using r = store_answer::result;
    return answer.is != r::done && answer.is != r::exists && answer.is != r::unsupported && answer.is != r::refused
        && answer.is != r::missing;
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
    // Tolerant: a folder name with spaces or Chinese, pasted as it reads, is what designers have.
    const QUrl url(text.trimmed(), QUrl::TolerantMode);
    const QString not_an_address = QStringLiteral("发布地址不对：请填写 https://、http://、sftp:// 或 s3://（端点/存储桶/路径）开头的地址");
    publish_target target;
    if (!url.isValid() || url.host().isEmpty()) {
        why = not_an_address;
        return std::nullopt;
    }
    if (url.scheme() == QLatin1String("https") || url.scheme() == QLatin1String("http"))
        target.is = publish_target::kind::webdav;
    else if (url.scheme() == QLatin1String("sftp"))
        target.is = publish_target::kind::sftp;
    else if (read_s3_place(text.trimmed()))
        target.is = publish_target::kind::s3;
    else {
        why = not_an_address;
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

namespace {

std::unique_ptr<remote_store> open_store(const publish_target &target, const QString &secret)
{
    if (target.is == publish_target::kind::sftp)
        return std::make_unique<sftp_store>(target.base.toUtf8(), sftp_login{target.user, secret, target.key_file, target.host_key});
    if (target.is == publish_target::kind::s3)
        return std::make_unique<s3_store>(*read_s3_place(target.base), target.user, secret);
    return std::make_unique<webdav_store>(target.base.toUtf8(), target.user, secret);
}

// Where colleagues open the folder NAME below the target: the web address given, or the target's
// own. An object store serves no folder's index.html by itself, so its link names the page.
QString published_address(const publish_target &target, const QString &name)
{
    const bool object_store = target.is == publish_target::kind::s3;
    QString seen_at = target.web_address;
    if (seen_at.isEmpty() && object_store) {
        const s3_place place = *read_s3_place(target.base);
        seen_at = QString::fromUtf8(place.url_of(place.prefix));
    } else if (seen_at.isEmpty()) {
        seen_at = target.base;
    }
    while (seen_at.endsWith(QLatin1Char('/')))
        seen_at.chop(1);
    return seen_at + QLatin1Char('/') + QString::fromUtf8(QUrl::toPercentEncoding(name)) + QLatin1Char('/')
        + (object_store ? QStringLiteral("index.html") : QString());
}

} // namespace

publish_outcome publish_folder(const fs::path &folder, const publish_target &target, const QString &password,
                               const std::function<void(const publish_progress &)> &progress, std::atomic<bool> *cancel)
{
    publish_outcome outcome;
    QString why;
    const std::optional<std::vector<local_file>> files = files_of(folder, why);
    if (!files) {
        outcome.failure = why;
        return outcome;
    }
    const QString name = QString::fromStdString(path_to_utf8(folder.filename().empty() ? folder.parent_path().filename() : folder.filename()));
    if (const std::optional<QString> unsafe = unpublishable_path(name)) {
        outcome.failure = *unsafe;
        return outcome;
    }
    const std::unique_ptr<remote_store> store = open_store(target, password);
    const auto failed = [&](const store_answer &answer, bool making_base = false) {
        store_answer said = answer;
        if (cancel && cancel->load())
            said.is = store_answer::result::cancelled;
        outcome.failure = failure_text(said, making_base);
        if (said.is == store_answer::result::host_key) {
            outcome.host_key_to_confirm = store->host_key_seen();
            if (target.host_key.isEmpty())
                outcome.failure = QStringLiteral("第一次连接这台服务器，请先确认它的主机密钥");
        }
        return outcome;
    };
    // The designer's cancel reaches the request under way.
    store->stop_when(cancel);

    const QString base = name + QLatin1Char('/');
    outcome.address = published_address(target, name);

    // The project's folder: made once, and the server's own refusal said as it is.
    const store_answer made = store->make_folder(base);
    if (!made.ok() && made.is != store_answer::result::exists)
        return failed(made, true);
    // What was published before: its versions, and the files of the newest.
    QJsonArray versions;
    std::map<QString, QString> before; // path → sha256 in the newest version
    int newest = 0;
    QByteArray manifest;
    const store_answer read = store->read_small(base + QLatin1String(MANIFEST_NAME), manifest);
    if (read.ok()) {
        versions = QJsonDocument::fromJson(manifest).object().value(QStringLiteral("versions")).toArray();
        if (!versions.isEmpty()) {
            const QJsonObject last = versions.last().toObject();
            newest = last.value(QStringLiteral("n")).toInt();
            const QJsonObject kept = last.value(QStringLiteral("files")).toObject();
            for (auto at = kept.begin(); at != kept.end(); ++at)
                before[at.key()] = at.value().toObject().value(QStringLiteral("sha256")).toString();
        }
    } else if (read.is != store_answer::result::missing) {
        return failed(read);
    }
    outcome.version = newest + 1;
    const QString version_base = base + QStringLiteral("v%1/").arg(outcome.version);
    const QString previous_base = base + QStringLiteral("v%1/").arg(newest);

    // The version before, copied whole on the server in one request: what did not change never
    // crosses the network, nor costs a request a file. Already there: an interrupted publish,
    // picked up below.
    if (newest > 0) {
        const store_answer copied = store->copy_folder(previous_base, version_base);
        if (ends_publish(copied))
            return failed(copied);
        // Otherwise a server that will not copy a folder: each unchanged file is copied below.
    }
    // The folders of the new version, parents first; what is already there is kept where it is
    // known to be this version's (each file was written whole, or not at all).
    std::set<QString> folders{QString()};
    for (const local_file &file : *files)
        for (qsizetype at = file.path.indexOf(QLatin1Char('/')); at >= 0; at = file.path.indexOf(QLatin1Char('/'), at + 1))
            folders.insert(file.path.left(at + 1));
    std::map<QString, store_member> there;
    for (const QString &path : folders) {
        store_answer answer = store->make_folder(version_base + path);
        if (answer.is == store_answer::result::exists) {
            std::map<QString, store_member> members;
            answer = store->members(version_base + path, members);
            for (const auto &[member, facts] : members)
                there[path + member] = facts;
        }
        if (!answer.ok())
            return failed(answer);
    }

    // What is there already needs nothing; the rest is copied on the server or sent, on a few
    // connections at once: with thousands of small files, each request's round trip costs more
    // than its bytes.
    publish_progress shown;
    shown.files_total = files->size();
    struct file_to_do {
        const local_file *file;
        bool unchanged; // since the version before: copied on the server where it can be
    };
    std::vector<file_to_do> to_do;
    for (const local_file &file : *files) {
        shown.bytes_total += file.size;
        const auto already = there.find(file.path);
        const auto earlier = before.find(file.path);
        // There with its size, and either unchanged since the version before (copied with it) or
        // new since then (sent by an interrupted publish): a changed file of the same size is sent.
        const bool unchanged = earlier != before.end() && earlier->second == file.sha256;
        if (already != there.end() && !already->second.folder && already->second.size == file.size
            && (unchanged || earlier == before.end())) {
            ++outcome.files_kept;
            ++shown.files_done;
            shown.bytes_done += file.size;
        } else {
            to_do.push_back({&file, unchanged});
        }
    }
    if (progress)
        progress(shown);
    std::mutex counting; // shown, outcome's counts, the first failure
    std::optional<store_answer> first_failure;
    std::atomic<std::size_t> next{0};
    std::atomic<bool> copies_work{true};
    const auto work_through = [&](remote_store &on) {
        for (std::size_t at = next++; at < to_do.size(); at = next++) {
            const local_file &file = *to_do[at].file;
            {
                const std::lock_guard<std::mutex> lock(counting);
                if (first_failure)
                    return;
            }
            if (cancel && cancel->load()) {
                const std::lock_guard<std::mutex> lock(counting);
                first_failure = store_answer{store_answer::result::cancelled, {}};
                return;
            }
            const QString path = version_base + file.path;
            store_answer answer{store_answer::result::refused, {}};
            bool copied = false;
            if (to_do[at].unchanged && copies_work) {
                answer = on.copy_file(previous_base + file.path, path);
                copied = answer.ok();
                if (answer.is == store_answer::result::unsupported)
                    copies_work = false;
            }
            std::uint64_t sent = 0;
            if (!answer.ok() && !ends_publish(answer))
                answer = on.send_file(file.file, path, [&](std::uint64_t piece) {
                    sent += piece;
                    const std::lock_guard<std::mutex> lock(counting);
                    shown.bytes_done += piece;
                    if (progress)
                        progress(shown);
                });
            const std::lock_guard<std::mutex> lock(counting);
            if (!answer.ok()) {
                if (!first_failure)
                    first_failure = answer;
                return;
            }
            ++(copied ? outcome.files_copied : outcome.files_sent);
            if (!copied)
                outcome.bytes_sent += file.size;
            ++shown.files_done;
            shown.bytes_done += file.size - std::min(sent, file.size);
            if (progress)
                progress(shown);
        }
    };
    std::vector<std::thread> helpers;
    std::vector<std::unique_ptr<remote_store>> helper_stores;
    for (std::size_t n = 1; n < std::min<std::size_t>(CONNECTIONS, to_do.size() / 4 + 1); ++n) {
        helper_stores.push_back(open_store(target, password));
        helper_stores.back()->stop_when(cancel);
        helpers.emplace_back(work_through, std::ref(*helper_stores.back()));
    }
    work_through(*store);
    for (std::thread &helper : helpers)
        helper.join();
    if (first_failure)
        return failed(*first_failure);

    // Checked before anyone is sent there: every file, with its size. What is there and not in the
    // folder goes: what the version before had and the folder no longer has, and what a request
    // cut off earlier may have left behind while the server had not yet given up on it (a WebDAV
    // server's temporary file for an upload that never finished).
    std::set<QString> wanted;
    for (const local_file &file : *files)
        wanted.insert(file.path);
    std::map<QString, store_member> published;
    for (const QString &path : folders) {
        std::map<QString, store_member> members;
        const store_answer answer = store->members(version_base + path, members);
        if (!answer.ok())
            return failed(answer);
        for (const auto &[member, facts] : members) {
            const QString member_path = path + member;
            if (facts.folder ? folders.count(member_path) : wanted.count(member_path)) {
                published[member_path] = facts;
                continue;
            }
            const store_answer removed = store->remove(version_base + member_path, facts.folder);
            if (!removed.ok() && removed.is != store_answer::result::missing)
                return failed(removed);
        }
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
    for (const auto &[path, bytes] : {std::pair{base + QLatin1String(MANIFEST_NAME), QJsonDocument(QJsonObject{{QStringLiteral("versions"), versions}}).toJson()},
                                      std::pair{base + QStringLiteral("index.html"), index_page(name, versions)}}) {
        const store_answer answer = store->write_whole(path, bytes);
        if (!answer.ok())
            return failed(answer);
    }
    outcome.entry = entry;
    outcome.ok = true;
    return outcome;
}
