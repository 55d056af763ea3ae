#include "app/publish_steps.h"

#include "app/store_kinds.h"
#include "app/store_names.h"
#include "common/program_folder.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>
#include <QUrl>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

namespace fs = std::filesystem;

namespace {

constexpr const char *MANIFEST_NAME = "published.json";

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

QString failure_text(const store_answer &answer, bool making_base)
{
    const QString &words = answer.words;
    switch (answer.is) {
    case store_answer::result::cancelled: return QStringLiteral("已取消发布，上一次发布的版本没有改变");
    case store_answer::result::timeout: return QStringLiteral("连接服务器超时（%1）").arg(words);
    case store_answer::result::certificate: return QStringLiteral("服务器的证书无法验证（%1）").arg(words);
    case store_answer::result::host_key: return QStringLiteral("服务器的主机密钥不是确认过的那个（%1）").arg(words);
    case store_answer::result::connection: return QStringLiteral("无法连接服务器（%1）").arg(words);
    case store_answer::result::denied: return QStringLiteral("用户名或密码不对，或没有写入的权限（%1）").arg(words);
    case store_answer::result::full: return QStringLiteral("服务器的磁盘已满（%1）").arg(words);
    case store_answer::result::missing:
        if (making_base)
            return QStringLiteral("服务器上没有这个文件夹（%1）").arg(words);
        break;
    case store_answer::result::done:
    case store_answer::result::exists:
    case store_answer::result::unsupported:
    case store_answer::result::refused: break;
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

// The number of a version's folder ("v12/" → 12), or 0 for anything else.
int version_number(const QString &member)
{
    if (!member.startsWith(QLatin1Char('v')) || !member.endsWith(QLatin1Char('/')))
        return 0;
    bool ok = false;
    const int n = member.mid(1, member.size() - 2).toInt(&ok);
    return ok && n > 0 ? n : 0;
}

// The list of versions where a switch left it: in its place; else, where a switch over SFTP was
// cut off (its rename cannot replace a file), the new list written beside it or the old one set
// aside. Nothing when there is none; false when the storage would not say.
bool read_manifest(publish_run &run, published_state &state)
{
    for (const QString name : {QString::fromLatin1(MANIFEST_NAME), QStringLiteral(".%1.part").arg(MANIFEST_NAME),
                               QStringLiteral(".%1.prev").arg(MANIFEST_NAME)}) {
        QByteArray bytes;
        const store_answer read = run.store->read_small(run.base + name, bytes);
        if (!read.ok() && read.is != store_answer::result::missing) {
            run.failed(read);
            return false;
        }
        const QJsonArray versions = QJsonDocument::fromJson(bytes).object().value(QStringLiteral("versions")).toArray();
        if (read.ok() && !versions.isEmpty()) {
            state.versions = versions;
            break;
        }
    }
    if (state.versions.isEmpty())
        return true;
    const QJsonObject last = state.versions.last().toObject();
    state.newest = last.value(QStringLiteral("n")).toInt();
    const QJsonObject kept = last.value(QStringLiteral("files")).toObject();
    for (auto at = kept.begin(); at != kept.end(); ++at) {
        const QJsonObject file = at.value().toObject();
        state.files[at.key()] = {file.value(QStringLiteral("sha256")).toString(), std::uint64_t(file.value(QStringLiteral("size")).toInteger()),
                                 file.value(QStringLiteral("in")).toInt()};
    }
    return true;
}

} // namespace

std::optional<std::vector<local_file>> local_files_of(const fs::path &folder, QString &why)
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

QString published_address(const publish_target &target, const QString &name)
{
    const bool object_store = target.kind && target.kind->object_store;
    QString seen_at = target.web_address;
    if (seen_at.isEmpty())
        seen_at = target.kind && target.kind->browsed_at ? target.kind->browsed_at(target) : target.base;
    while (seen_at.endsWith(QLatin1Char('/')))
        seen_at.chop(1);
    return seen_at + QLatin1Char('/') + QString::fromUtf8(QUrl::toPercentEncoding(name)) + QLatin1Char('/')
        + (object_store ? QStringLiteral("index.html") : QString());
}

publish_run::publish_run(const publish_target &target_, const QString &password_, std::atomic<bool> *cancel_,
                         const std::function<void(const publish_progress &)> &progress_, const QString &name_, publish_outcome &outcome_)
    : target(target_), password(password_), cancel(cancel_), progress(progress_), name(name_), base(name_ + QLatin1Char('/')),
      outcome(outcome_), store(another_store())
{
}

std::unique_ptr<remote_store> publish_run::another_store() const
{
    std::unique_ptr<remote_store> made = target.kind->open(target, password);
    // The designer's cancel reaches the request under way.
    made->stop_when(cancel);
    return made;
}

publish_outcome &publish_run::failed(const store_answer &answer, bool making_base)
{
    store_answer said = answer;
    if (cancelled())
        said.is = store_answer::result::cancelled;
    outcome.failure = failure_text(said, making_base);
    if (said.is == store_answer::result::host_key) {
        outcome.host_key_to_confirm = store->host_key_seen();
        if (target.host_key.isEmpty())
            outcome.failure = QStringLiteral("第一次连接这台服务器，请先确认它的主机密钥");
    }
    return outcome;
}

std::optional<published_state> read_published(publish_run &run)
{
    published_state state;
    if (!read_manifest(run, state))
        return std::nullopt;
    // Version folders beyond what the list says, when the list itself is lost: it is made again
    // from them, and the next version follows the last of them, never starting over at 1.
    std::map<QString, store_member> members;
    if (!run.store->members(run.base, members).ok() || !state.versions.isEmpty())
        return state;
    std::vector<int> numbers;
    for (const auto &[member, facts] : members)
        if (const int n = version_number(member); facts.folder && n > 0)
            numbers.push_back(n);
    std::sort(numbers.begin(), numbers.end());
    for (const int n : numbers)
        state.versions.append(QJsonObject{{QStringLiteral("n"), n}, {QStringLiteral("time"), QString()},
                                          {QStringLiteral("entry"), QStringLiteral("v%1/").arg(n)}});
    state.newest = numbers.empty() ? 0 : numbers.back();
    return state;
}

bool prepare_version(publish_run &run, const published_state &before, const std::vector<local_file> &files, publish_record &record)
{
    run.version_base = run.base + QStringLiteral("v%1/").arg(run.outcome.version);
    run.previous_base = run.base + QStringLiteral("v%1/").arg(before.newest);
    // Copied whole by this publish: only the version before's copy is there.
    bool copied_whole = false;
    // Kept before the first byte is written: a publish cut off and picked up later trusts nothing
    // it cannot tell is whole.
    record.begin();
    // The version before, copied whole on the server in one request: what did not change never
    // crosses the network, nor costs a request a file.
    if (before.newest > 0) {
        const store_answer copied = run.store->copy_folder(run.previous_base, run.version_base);
        if (ends_publish(copied))
            return run.failed(copied), false;
        copied_whole = copied.ok();
    }
    // The folders of the new version, parents first, and what is in them already.
    run.folders = {QString()};
    for (const local_file &file : files)
        for (qsizetype at = file.path.indexOf(QLatin1Char('/')); at >= 0; at = file.path.indexOf(QLatin1Char('/'), at + 1))
            run.folders.insert(file.path.left(at + 1));
    for (const QString &path : run.folders) {
        store_answer answer = run.store->make_folder(run.version_base + path);
        if (answer.is == store_answer::result::exists) {
            std::map<QString, store_member> members;
            answer = run.store->members(run.version_base + path, members);
            for (const auto &[member, facts] : members)
                run.there[path + member] = facts;
        }
        if (!answer.ok())
            return run.failed(answer), false;
    }
    // Nothing there but what this publish copied: an earlier publish of this version wrote none of it.
    const bool fresh = copied_whole || run.there.empty();
    // What is there and whole needs nothing; the rest is copied on the server or sent.
    run.shown.files_total = files.size();
    for (const local_file &file : files) {
        run.shown.bytes_total += file.size;
        const auto already = run.there.find(file.path);
        const auto earlier = before.files.find(file.path);
        const bool unchanged = earlier != before.files.end() && earlier->second.sha256 == file.sha256;
        const int held_in = unchanged && earlier->second.held_in > 0 ? earlier->second.held_in : before.newest;
        const bool is_link = already != run.there.end() && !already->second.link.isEmpty();
        // A link made by a publish cut off earlier counts where it leads to the same bytes.
        const bool whole_there = already != run.there.end() && !already->second.folder
            && (is_link ? unchanged && already->second.link == link_to_version(file.path, held_in)
                        : already->second.size == file.size && (fresh ? unchanged : record.holds(file.path, file.sha256, unchanged)));
        if (whole_there) {
            if (is_link)
                run.linked[file.path] = held_in;
            ++run.outcome.files_kept;
            ++run.shown.files_done;
            run.shown.bytes_done += file.size;
            continue;
        }
        // Any other link goes first: sending to it would write through it, into an earlier version.
        if (is_link) {
            const store_answer gone = run.store->remove(run.version_base + file.path, false);
            if (!gone.ok() && gone.is != store_answer::result::missing)
                return run.failed(gone), false;
        }
        run.to_do.push_back({&file, unchanged, held_in});
    }
    std::vector<std::pair<QString, QString>> about_to_write;
    for (const publish_run::file_to_do &item : run.to_do)
        about_to_write.emplace_back(item.file->path, item.file->sha256);
    record.about_to_write(about_to_write);
    if (run.progress)
        run.progress(run.shown);
    return true;
}

namespace {

// Ways of not sending an unchanged file that still work on this storage, found out as it goes.
struct server_side_ways {
    std::atomic<bool> copies{true};
    std::atomic<bool> links{true};
    std::atomic<std::size_t> links_made{0};
};

// One file of the version: copied on the server where it did not change and the storage can, else
// sent. What the server answered, and whether it was copied.
store_answer do_one(publish_run &run, remote_store &on, const publish_run::file_to_do &item, server_side_ways &ways,
                    std::mutex &counting, bool &copied)
{
    const local_file &file = *item.file;
    const QString path = run.version_base + file.path;
    store_answer answer{store_answer::result::refused, {}};
    copied = false;
    if (item.unchanged && ways.copies) {
        answer = on.copy_file(run.base + QStringLiteral("v%1/").arg(item.held_in) + file.path, path);
        copied = answer.ok();
        if (answer.is == store_answer::result::unsupported)
            ways.copies = false;
    }
    std::uint64_t sent = 0;
    if (!answer.ok() && !ends_publish(answer))
        answer = on.send_file(file.file, path, [&](std::uint64_t piece) {
            sent += piece;
            const std::lock_guard<std::mutex> lock(counting);
            run.shown.bytes_done += piece;
            if (run.progress)
                run.progress(run.shown);
        });
    if (answer.ok() && !copied) {
        const std::lock_guard<std::mutex> lock(counting);
        run.shown.bytes_done += file.size - std::min(sent, file.size);
    }
    return answer;
}

// The work in pieces for the connections: on a storage that makes links, the unchanged files of
// a folder go in batches (a request for a batch, a round trip a link); every other file alone.
std::vector<std::pair<std::size_t, std::size_t>> jobs_of(publish_run &run, bool batches)
{
    constexpr std::size_t MOST_IN_A_BATCH = 100;
    const auto folder_of = [&](std::size_t n) { return folder_of_path(run.to_do[n].file->path); };
    if (batches)
        std::stable_sort(run.to_do.begin(), run.to_do.end(), [&](const auto &a, const auto &b) {
            return a.unchanged != b.unchanged ? a.unchanged : a.file->path < b.file->path;
        });
    std::vector<std::pair<std::size_t, std::size_t>> jobs;
    for (std::size_t n = 0; n < run.to_do.size();) {
        std::size_t end = n + 1;
        while (batches && run.to_do[n].unchanged && end < run.to_do.size() && end - n < MOST_IN_A_BATCH && run.to_do[end].unchanged
               && folder_of(end) == folder_of(n))
            ++end;
        jobs.emplace_back(n, end);
        n = end;
    }
    return jobs;
}

// `work` run on as many connections as the storage takes and `jobs` keep busy (a few jobs
// each: a login costs round trips too), the run's own store one of them; back when all are done.
void on_connections(publish_run &run, std::size_t jobs, const std::function<void(remote_store &on)> &work)
{
    std::vector<std::unique_ptr<remote_store>> helper_stores;
    std::vector<std::thread> helpers;
    for (std::size_t n = 1; n < std::min<std::size_t>(run.target.kind->connections, jobs / 4 + 1); ++n) {
        helper_stores.push_back(run.another_store());
        helpers.emplace_back(work, std::ref(*helper_stores.back()));
    }
    work(*run.store);
    for (std::thread &helper : helpers)
        helper.join();
}

// The folders of the version that hold nothing but links this publish made, with their names:
// each link was made by a request the server said it carried out, leading where it was asked to.
std::map<QString, std::set<QString>> folders_of_links(const publish_run &run, const std::vector<local_file> &files)
{
    std::map<QString, std::set<QString>> only_links;
    std::set<QString> others;
    for (const local_file &file : files) {
        const QString folder = folder_of_path(file.path);
        if (run.linked.count(file.path))
            only_links[folder].insert(file.path.mid(folder.size()));
        else
            others.insert(folder);
    }
    for (const QString &folder : run.folders)
        if (!folder.isEmpty())
            others.insert(folder_of_path(folder.chopped(1)));
    for (const QString &folder : others)
        only_links.erase(folder);
    return only_links;
}

// What one folder of the version holds. A folder of links alone is taken from its names where they
// are exactly the links made (over SFTP a listing of kinds reads each link, a round trip each).
store_answer list_folder(publish_run &run, remote_store &on, const QString &folder, const std::set<QString> *links,
                         std::map<QString, store_member> &members)
{
    if (links) {
        std::set<QString> names;
        const store_answer answer = on.names_in(run.version_base + folder, names);
        if (!answer.ok() || names != *links)
            return on.members(run.version_base + folder, members);
        for (const QString &name : names)
            members[name] = store_member{false, 0, link_to_version(folder + name, run.linked.at(folder + name))};
        return answer;
    }
    return on.members(run.version_base + folder, members);
}

// Every folder of the version as the server lists it, listed over several connections.
std::optional<store_answer> list_version(publish_run &run, const std::vector<local_file> &files,
                                         std::map<QString, std::map<QString, store_member>> &listed)
{
    const std::vector<QString> folders(run.folders.begin(), run.folders.end());
    const std::map<QString, std::set<QString>> only_links = folders_of_links(run, files);
    std::mutex taking;
    std::optional<store_answer> first_failure;
    std::atomic<std::size_t> next{0};
    on_connections(run, folders.size(), [&](remote_store &on) {
        for (std::size_t at = next++; at < folders.size(); at = next++) {
            std::map<QString, store_member> members;
            const auto links = only_links.find(folders[at]);
            const store_answer answer = list_folder(run, on, folders[at], links != only_links.end() ? &links->second : nullptr, members);
            const std::lock_guard<std::mutex> lock(taking);
            if (!answer.ok()) {
                first_failure = first_failure.value_or(answer);
                return;
            }
            listed[folders[at]] = std::move(members);
        }
    });
    return first_failure;
}

} // namespace

bool send_what_is_missing(publish_run &run, const published_state &, const std::vector<local_file> &, publish_record &record)
{
    std::mutex counting; // shown, outcome's counts, the record, the first failure
    std::optional<store_answer> first_failure;
    server_side_ways ways;
    const auto stop_here = [&] {
        const std::lock_guard<std::mutex> lock(counting);
        if (!first_failure && run.cancelled())
            first_failure = store_answer{store_answer::result::cancelled, {}};
        return first_failure.has_value();
    };
    const auto done = [&](const publish_run::file_to_do &item, bool linked, bool copied) {
        record.wrote(item.file->path, item.file->sha256);
        if (linked)
            run.linked[item.file->path] = item.held_in;
        ++(linked || copied ? run.outcome.files_copied : run.outcome.files_sent);
        if (!linked && !copied)
            run.outcome.bytes_sent += item.file->size;
        if (linked || copied)
            run.shown.bytes_done += item.file->size;
        ++run.shown.files_done;
        if (run.progress)
            run.progress(run.shown);
    };
    const std::vector<std::pair<std::size_t, std::size_t>> jobs = jobs_of(run, run.store->makes_links());
    std::atomic<std::size_t> next{0};
    const auto work_through = [&](remote_store &on) {
        for (std::size_t job = next++; job < jobs.size() && !stop_here(); job = next++) {
            const auto [begin, end] = jobs[job];
            std::vector<bool> linked(end - begin, false);
            if (run.to_do[begin].unchanged && ways.links && on.makes_links()) {
                std::vector<std::pair<QString, QString>> links;
                for (std::size_t n = begin; n < end; ++n)
                    links.emplace_back(link_to_version(run.to_do[n].file->path, run.to_do[n].held_in), run.version_base + run.to_do[n].file->path);
                const store_answer answer = on.link_files(links, linked);
                const std::size_t made = std::size_t(std::count(linked.begin(), linked.end(), true));
                ways.links_made += made;
                // A server that makes no links for this login: every file is sent, as before links.
                if (made == 0 && ways.links_made == 0)
                    ways.links = false;
                if (ends_publish(answer)) {
                    const std::lock_guard<std::mutex> lock(counting);
                    first_failure = first_failure.value_or(answer);
                    return;
                }
            }
            for (std::size_t n = begin; n < end; ++n) {
                bool copied = false;
                const store_answer answer = linked[n - begin] ? store_answer{} : do_one(run, on, run.to_do[n], ways, counting, copied);
                const std::lock_guard<std::mutex> lock(counting);
                if (!answer.ok()) {
                    first_failure = first_failure.value_or(answer);
                    return;
                }
                done(run.to_do[n], linked[n - begin], copied);
            }
        }
    };
    on_connections(run, jobs.size(), work_through);
    record.flush();
    if (first_failure)
        return run.failed(*first_failure), false;
    return true;
}

bool check_version(publish_run &run, const std::vector<local_file> &files)
{
    // Checked before anyone is sent there: every file, with its size. What is there and not in the
    // folder goes: what the version before had and the folder no longer has, and what a request
    // cut off earlier may have left behind while the server had not yet given up on it (a WebDAV
    // server's temporary file for an upload that never finished).
    std::set<QString> wanted;
    for (const local_file &file : files)
        wanted.insert(file.path);
    std::map<QString, std::map<QString, store_member>> listed;
    if (const std::optional<store_answer> failed = list_version(run, files, listed))
        return run.failed(*failed), false;
    std::map<QString, store_member> published;
    for (const auto &[path, members] : listed) {
        for (const auto &[member, facts] : members) {
            const QString member_path = path + member;
            if (facts.folder ? run.folders.count(member_path) : wanted.count(member_path)) {
                published[member_path] = facts;
                continue;
            }
            const store_answer removed = run.store->remove(run.version_base + member_path, facts.folder);
            if (!removed.ok() && removed.is != store_answer::result::missing)
                return run.failed(removed), false;
        }
    }
    for (const local_file &file : files) {
        const auto found = published.find(file.path);
        const auto linked = run.linked.find(file.path);
        const bool right = found != published.end()
            && (linked != run.linked.end() ? found->second.link == link_to_version(file.path, linked->second)
                                           : found->second.link.isEmpty() && found->second.size == file.size);
        if (!right) {
            run.outcome.failure = QStringLiteral("服务器上的副本不完整：%1 不在或大小不对，上一次发布的版本没有改变").arg(file.path);
            return false;
        }
    }
    return true;
}

QString link_to_version(const QString &path, int held_in)
{
    // Up from the file's folder to the publish's folder, then down into the version.
    return QStringLiteral("../").repeated(path.count(QLatin1Char('/')) + 1) + QStringLiteral("v%1/").arg(held_in) + path;
}

bool switch_to_version(publish_run &run, const published_state &before, const std::vector<local_file> &files)
{
    // The list of versions, and the page that opens the newest, one step each.
    QJsonObject manifest_files;
    for (const local_file &file : files)
    {
        const auto linked = run.linked.find(file.path);
        const int held_in = linked != run.linked.end() ? linked->second : run.outcome.version;
        manifest_files.insert(file.path, QJsonObject{{QStringLiteral("size"), qint64(file.size)}, {QStringLiteral("sha256"), file.sha256},
                                                     {QStringLiteral("in"), held_in}});
    }
    const bool has_start = std::any_of(files.begin(), files.end(), [](const local_file &f) { return f.path == QLatin1String("start.html"); });
    const QString entry = QStringLiteral("v%1/%2").arg(run.outcome.version).arg(has_start ? QStringLiteral("start.html") : QString());
    QJsonArray versions = before.versions;
    for (qsizetype i = 0; i < versions.size(); ++i) {
        QJsonObject v = versions[i].toObject();
        v.remove(QStringLiteral("files")); // only the newest's are compared with
        versions[i] = v;
    }
    versions.append(QJsonObject{{QStringLiteral("n"), run.outcome.version},
                                {QStringLiteral("time"), QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm"))},
                                {QStringLiteral("entry"), entry},
                                {QStringLiteral("files"), manifest_files}});
    for (const auto &[path, bytes] :
         {std::pair{run.base + QLatin1String(MANIFEST_NAME), QJsonDocument(QJsonObject{{QStringLiteral("versions"), versions}}).toJson()},
          std::pair{run.base + QStringLiteral("index.html"), index_page(run.name, versions)}}) {
        const store_answer answer = run.store->write_whole(path, bytes);
        if (!answer.ok())
            return run.failed(answer), false;
    }
    run.outcome.entry = entry;
    return true;
}
