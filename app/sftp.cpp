/*
 * Runs a remote store's operations over SFTP on one libcurl handle, kept so that requests can
 * reuse its connection. An operation becomes a URL and, where the server has to act, a list of
 * quote commands; perform sets the handle up afresh, has the host key checked and collects the
 * answer, and answer_of puts the result in the store's terms. Because SFTP failures say little,
 * making a folder, sending a file and making links ask a second question after a refusal. Requests
 * share the handle and the host key last seen, so two must not run at once.
 */
#include "app/sftp.h"

#include "app/curl_transfer.h"
#include "app/curl_use.h"
#include "app/store_names.h"

#include <QCryptographicHash>
#include <QFileInfo>
#include <QUrl>

#include <algorithm>
#include <cstring>

namespace {

constexpr std::size_t MOST_ANSWER = 4 * 1024 * 1024;

// The fingerprint the user has agreed to, and the one the server showed at the latest check.
struct host_key_check {
    QString confirmed;
    QString seen;
};

// libcurl calls this before logging in. The fingerprint is kept even when the server is refused,
// so that host_key_seen can offer it for confirmation. An empty confirmed fingerprint matches no
// server, so a first connection ends here, before the password is sent.
int check_host_key(void *data, int, const char *key, std::size_t length)
{
    auto *check = static_cast<host_key_check *>(data);
    check->seen = host_key_fingerprint(QByteArray(key, qsizetype(length)));
    return !check->confirmed.isEmpty() && check->seen == check->confirmed ? CURLKHMATCH_OK : CURLKHMATCH_MISMATCH;
}

struct bytes_upload {
    const QByteArray *bytes = nullptr;
    qsizetype at = 0;
};

// libcurl calls this until it returns 0. With a buffer of 65536, 100000 bytes go as 65536, then
// 34464, then 0.
std::size_t read_bytes(char *into, std::size_t size, std::size_t count, void *source)
{
    auto *upload = static_cast<bytes_upload *>(source);
    const std::size_t got = std::min(size * count, std::size_t(upload->bytes->size() - upload->at));
    std::memcpy(into, upload->bytes->constData() + upload->at, got);
    upload->at += qsizetype(got);
    return got;
}

} // namespace

struct sftp_store::handle {
    curl_easy easy{curl_easy_init()};
    QByteArray authority; // "sftp://host[:port]"
    QString root;         // the base's path, decoded: "/srv/pub" or "/~/pub"
    QByteArray user, password, key_file, public_key_file;
    host_key_check host_key;

    // Puts a store path under the root and drops its closing slashes: "a/b/" under "/srv/pub" is
    // "/srv/pub/a/b", and an empty path is the root itself.
    QString full(QString path) const
    {
        while (path.endsWith(QLatin1Char('/')))
            path.chop(1);
        return path.isEmpty() ? root : root + QLatin1Char('/') + path;
    }
    QByteArray url(const QString &path, bool folder = false) const
    {
        // Encoding part by part keeps the slashes as separators while a "#", "?" or blank in a
        // name cannot end or break the URL. "~" stays as it is, so "/~/" still means the login's
        // home. The closing slash makes libcurl list a folder instead of fetching a file: "a b"
        // under "/~/pub" ends in "/~/pub/a%20b/".
        QByteArray made = authority;
        for (const QString &part : full(path).split(QLatin1Char('/'), Qt::SkipEmptyParts))
            made += "/" + QUrl::toPercentEncoding(part, "~");
        return made + (folder ? "/" : "");
    }
    // A path as libcurl's quote commands read it: in double quotes, with '"' and '\' escaped.
    QByteArray quoted(const QString &path) const
    {
        QByteArray text = full(path).toUtf8();
        // Backslashes first: the other way round, the ones added before quotes would be doubled in
        // turn.
        text.replace("\\", "\\\\").replace("\"", "\\\"");
        return "\"" + text + "\"";
    }

    struct outcome {
        CURLcode code = CURLE_OK;
        char error[CURL_ERROR_SIZE] = {};
        QByteArray body, header;
    };

    // One request on the connection kept, with `commands` run on the server after it.
    outcome perform(std::atomic<bool> &cancel, const QByteArray &at, curl_slist *commands, bool no_body,
                    const std::function<void(CURL *)> &body = {})
    {
        outcome done;
        CURL *curl = easy.get();
        // Clears the options of the request before, such as its upload or its commands, but keeps
        // the open connection.
        curl_easy_reset(curl);
        curl_easy_setopt(curl, CURLOPT_URL, at.constData());
        curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "sftp");
        curl_easy_setopt(curl, CURLOPT_USERNAME, user.constData());
        if (key_file.isEmpty()) {
            curl_easy_setopt(curl, CURLOPT_SSH_AUTH_TYPES, long(CURLSSH_AUTH_PASSWORD | CURLSSH_AUTH_KEYBOARD));
            curl_easy_setopt(curl, CURLOPT_PASSWORD, password.constData());
        } else {
            curl_easy_setopt(curl, CURLOPT_SSH_AUTH_TYPES, long(CURLSSH_AUTH_PUBLICKEY));
            curl_easy_setopt(curl, CURLOPT_SSH_PRIVATE_KEYFILE, key_file.constData());
            // Empty: libssh2 reads the public half out of the private key.
            curl_easy_setopt(curl, CURLOPT_SSH_PUBLIC_KEYFILE, public_key_file.constData());
            // With a key file the password is the key's passphrase, and is not offered to the
            // server as a login.
            if (!password.isEmpty())
                curl_easy_setopt(curl, CURLOPT_KEYPASSWD, password.constData());
        }
        curl_easy_setopt(curl, CURLOPT_SSH_HOSTKEYFUNCTION, check_host_key);
        curl_easy_setopt(curl, CURLOPT_SSH_HOSTKEYDATA, &host_key);
        set_transfer_limits(curl, cancel, done.error);
        // Without a body the commands are the whole request. With one they go as POSTQUOTE, which
        // libcurl runs only if the transfer succeeded; write_whole depends on this to leave the
        // old file alone after a broken upload.
        if (commands)
            curl_easy_setopt(curl, no_body ? CURLOPT_QUOTE : CURLOPT_POSTQUOTE, commands);
        if (no_body)
            curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
        struct kept_pair {
            bounded_answer body, header;
        } kept;
        kept.body.most = MOST_ANSWER;
        kept.body.ends_past_most = true;
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, keep_bounded_answer);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &kept.body);
        curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, keep_bounded_answer);
        curl_easy_setopt(curl, CURLOPT_HEADERDATA, &kept.header);
        curl_easy_setopt(curl, CURLOPT_NEW_FILE_PERMS, 0644L);
        curl_easy_setopt(curl, CURLOPT_NEW_DIRECTORY_PERMS, 0755L);
        // Called after the common options, so that a caller's own settings win.
        if (body)
            body(curl);
        done.code = curl_easy_perform(curl);
        // Its words are read; the buffer goes when this returns, before libcurl is done with the handle.
        curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
        done.body = std::move(kept.body.bytes);
        done.header = std::move(kept.header.bytes);
        return done;
    }

    store_answer answer_of(const outcome &done) const
    {
        if (done.code == CURLE_OK)
            return {};
        // The words come from done.error, which perform filled while the request ran.
        store_answer answer = failed_transfer(done.code, done.error);
        // The host-key check refused the server: libcurl says only that the peer did not verify.
        if (done.code == CURLE_PEER_FAILED_VERIFICATION || (!host_key.seen.isEmpty() && host_key.seen != host_key.confirmed))
            answer.is = store_answer::result::host_key;
        return answer;
    }

    // Whether the folder's file system has fewer than `needed` bytes free: OpenSSH says only
    // "Failure" when a write finds the disk full, so a failed write asks.
    bool short_of_space(std::atomic<bool> &cancel, const QString &folder, std::uint64_t needed)
    {
        // libcurl hands the statvfs reply to the header callback, as lines of name and value,
        // which is why done.header is read below.
        curl_list ask({"statvfs " + quoted(folder)});
        const auto done = perform(cancel, url(QString(), true), ask.list, true);
        // When the question itself fails, the answer is no and the caller keeps its first error.
        if (done.code != CURLE_OK)
            return false;
        std::uint64_t available = 0, unit = 0;
        for (const QByteArray &line : done.header.split('\n')) {
            if (line.startsWith("f_bavail:"))
                available = line.mid(9).trimmed().toULongLong();
            else if (line.startsWith("f_frsize:"))
                unit = line.mid(9).trimmed().toULongLong();
        }
        // Leaves 64 KiB to spare: 100 free blocks of 4096 are 409600 bytes, too few for a file of
        // 350000, which counts as 415536. A unit of 0 means the reply held no figure, and so
        // proves nothing.
        return unit > 0 && available * unit < needed + 64 * 1024;
    }
};

sftp_store::sftp_store(QByteArray base, sftp_login login) : curl_(std::make_unique<handle>())
{
    start_curl_once();
    const QUrl url = QUrl::fromEncoded(base);
    curl_->authority = "sftp://" + url.host(QUrl::FullyEncoded).toUtf8();
    // An IPv6 host contains colons, and without brackets its last part would read as a port.
    if (url.host().contains(QLatin1Char(':')))
        curl_->authority = "sftp://[" + url.host(QUrl::FullyEncoded).toUtf8() + "]";
    // QUrl gives -1 when the base names no port; libcurl then uses the usual one.
    if (url.port() > 0)
        curl_->authority += ":" + QByteArray::number(url.port());
    // full() adds the slash between root and path itself, so the root is kept without one. A base
    // of "/" becomes empty, and "a" is then "/a".
    curl_->root = url.path(QUrl::FullyDecoded);
    while (curl_->root.endsWith(QLatin1Char('/')))
        curl_->root.chop(1);
    curl_->user = login.user.toUtf8();
    curl_->password = login.password.toUtf8();
    curl_->key_file = login.key_file.toUtf8();
    // Named only if it exists; otherwise the field stays empty and the public half is taken from
    // the private key.
    if (!login.key_file.isEmpty() && QFileInfo::exists(login.key_file + QStringLiteral(".pub")))
        curl_->public_key_file = (login.key_file + QStringLiteral(".pub")).toUtf8();
    curl_->host_key.confirmed = login.host_key;
}

sftp_store::~sftp_store() = default;

// Empty until a connection has got as far as showing its key.
QString sftp_store::host_key_seen() const
{
    return curl_->host_key.seen;
}

store_answer sftp_store::make_folder(const QString &path)
{
    // The request is addressed to the base folder, with no body; the mkdir command does the work.
    curl_list make({"mkdir " + curl_->quoted(path)});
    store_answer made = curl_->answer_of(curl_->perform(stop(), curl_->url(QString(), true), make.list, true));
    // Success and the more exact failures need no second look.
    if (made.is != store_answer::result::refused)
        return made;
    // SFTP says only that it failed: a folder that lists is there already.
    std::map<QString, store_member> members_there;
    const store_answer there = members(path, members_there);
    if (there.ok())
        return {store_answer::result::exists, made.words};
    // The folder was neither made nor found, so the answer becomes missing, still with mkdir's
    // words.
    if (there.is == store_answer::result::missing)
        made.is = store_answer::result::missing;
    return made;
}

// The bytes are handed over even when the transfer failed, so look at the answer before using
// them. The body is held to MOST_ANSWER.
store_answer sftp_store::read_small(const QString &path, QByteArray &bytes)
{
    const auto done = curl_->perform(stop(), curl_->url(path), nullptr, false);
    bytes = done.body;
    return curl_->answer_of(done);
}

store_answer sftp_store::write_whole(const QString &path, const QByteArray &bytes)
{
    // "a/x.json" uploads to "a/.x.json.part" and sets the old file aside as "a/.x.json.prev".
    // Without a slash the index is -1, so left(0) is empty and mid(0) is the whole name.
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    const QString beside = path.left(slash + 1) + QStringLiteral(".") + path.mid(slash + 1) + QStringLiteral(".part");
    const QString aside = path.left(slash + 1) + QStringLiteral(".") + path.mid(slash + 1) + QStringLiteral(".prev");
    // SFTP's rename does not replace a file: the old one is set aside first, and goes only once
    // the new one is in its place. A session cut off between leaves the new one beside the place
    // and the old one aside, never neither. "*": there may be nothing to set aside or remove.
    curl_list switch_in({"*rm " + curl_->quoted(aside), "*rename " + curl_->quoted(path) + " " + curl_->quoted(aside),
                         "rename " + curl_->quoted(beside) + " " + curl_->quoted(path), "*rm " + curl_->quoted(aside)});
    // Outlives the request, which reads through a pointer to it; perform returns only when the
    // transfer is over.
    bytes_upload upload{&bytes};
    return curl_->answer_of(curl_->perform(stop(), curl_->url(beside), switch_in.list, false, [&](CURL *curl) {
        curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(curl, CURLOPT_READFUNCTION, read_bytes);
        curl_easy_setopt(curl, CURLOPT_READDATA, &upload);
        curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, curl_off_t(bytes.size()));
    }));
}

// Unlike write_whole, this writes straight to the final name, so a transfer cut short can leave
// part of the file there.
store_answer sftp_store::send_file(const std::filesystem::path &file, const QString &path, const std::function<void(std::uint64_t)> &sent)
{
    file_upload upload;
    if (const store_answer opened = upload.open(file, sent); !opened.ok())
        return opened;
    store_answer answer = curl_->answer_of(curl_->perform(stop(), curl_->url(path), nullptr, false, [&](CURL *curl) { upload.use(curl); }));
    // Only a plain refusal is worth the extra request for free space; other failures already have
    // their reason.
    if (answer.is == store_answer::result::refused && short_of_space_for(path, upload.size))
        answer.is = store_answer::result::full;
    return answer;
}

bool sftp_store::short_of_space_for(const QString &path, std::uint64_t size)
{
    return curl_->short_of_space(stop(), folder_of_path(path), size);
}

// Sends nothing: this store offers no copying on the server, here or for folders.
store_answer sftp_store::copy_file(const QString &, const QString &)
{
    return {store_answer::result::unsupported, {}};
}

store_answer sftp_store::copy_folder(const QString &, const QString &)
{
    return {store_answer::result::unsupported, {}};
}

// An ok answer does not mean that all links were made: after a refusal it comes with `made`
// telling them apart, so callers have to read both.
store_answer sftp_store::link_files(const std::vector<std::pair<QString, QString>> &links, std::vector<bool> &made)
{
    made.assign(links.size(), false);
    if (links.empty())
        return {};
    // One request for them all, a round trip a link, the targets written relative (the web
    // server's view of the folders may begin elsewhere than the SSH login's). The first that fails
    // ends the request; only then does the folder's listing say which were made (a listing reads
    // every link there, a round trip each).
    std::vector<QByteArray> commands;
    for (const auto &[target, path] : links) {
        // The target is escaped like a path but not put under the root, whereas the link's own
        // path is.
        QByteArray text = target.toUtf8();
        text.replace("\\", "\\\\").replace("\"", "\\\"");
        commands.push_back("symlink \"" + text + "\" " + curl_->quoted(path));
    }
    curl_list link(commands);
    const store_answer answer = curl_->answer_of(curl_->perform(stop(), curl_->url(QString(), true), link.list, true));
    using r = store_answer::result;
    // These are the server's own refusals, after which a listing can tell what was made. After
    // anything else, such as a lost connection, all entries are false, even if some links were
    // made before it broke.
    const bool said_no = answer.is == r::refused || answer.is == r::denied || answer.is == r::missing || answer.is == r::exists
        || answer.is == r::unsupported;
    if (!said_no) {
        made.assign(links.size(), answer.ok());
        return answer;
    }
    std::map<QString, store_member> there;
    // Only the first link's folder is listed, so all links of one call must lie in the same
    // folder.
    const store_answer listed = members(folder_of_path(links.front().second), there);
    if (!listed.ok())
        return listed;
    for (std::size_t n = 0; n < links.size(); ++n) {
        const auto found = there.find(name_of_path(links[n].second));
        // A link with the right name but another target does not count. One that was there before
        // with the same target does.
        made[n] = found != there.end() && found->second.link == links[n].first;
    }
    return {};
}

store_answer sftp_store::remove(const QString &path, bool folder)
{
    // SFTP removes only empty folders, so the contents go first, depth first. A link to a folder
    // is not marked as a folder, so the link is removed and what it leads to stays. The first
    // failure stops the work, and what has gone by then stays gone.
    if (folder) {
        std::map<QString, store_member> inside;
        const store_answer listed = members(path, inside);
        if (!listed.ok())
            return listed;
        QString prefix = path;
        if (!prefix.endsWith(QLatin1Char('/')))
            prefix += QLatin1Char('/');
        for (const auto &[name, facts] : inside)
            if (const store_answer gone = remove(prefix + name, facts.folder); !gone.ok())
                return gone;
    }
    curl_list gone({(folder ? "rmdir " : "rm ") + curl_->quoted(path)});
    return curl_->answer_of(curl_->perform(stop(), curl_->url(QString(), true), gone.list, true));
}

// Adds to `found` without clearing it. Folder names carry a closing slash, and lines that cannot
// be read as a member are passed over.
store_answer sftp_store::members(const QString &path, std::map<QString, store_member> &found)
{
    const auto done = curl_->perform(stop(), curl_->url(path, true), nullptr, false);
    const store_answer answer = curl_->answer_of(done);
    if (!answer.ok())
        return answer;
    for (const QByteArray &line : done.body.split('\n'))
        if (auto member = read_listing_line(QString::fromUtf8(line)))
            found[member->first] = member->second;
    return answer;
}

store_answer sftp_store::names_in(const QString &path, std::set<QString> &names)
{
    // Asks for bare names, so there is no type to read and folders come without the closing slash
    // that members gives them.
    const auto done = curl_->perform(stop(), curl_->url(path, true), nullptr, false,
                                     [](CURL *curl) { curl_easy_setopt(curl, CURLOPT_DIRLISTONLY, 1L); });
    const store_answer answer = curl_->answer_of(done);
    if (!answer.ok())
        return answer;
    for (const QByteArray &line : done.body.split('\n')) {
        const QString name = QString::fromUtf8(line);
        if (!name.isEmpty() && name != QLatin1String(".") && name != QLatin1String(".."))
            names.insert(name);
    }
    return answer;
}

// The form in which OpenSSH shows a key, so that the two can be compared by eye: 32 bytes of
// digest make 43 characters once the closing "=" is left off.
QString host_key_fingerprint(const QByteArray &key)
{
    QByteArray digest = QCryptographicHash::hash(key, QCryptographicHash::Sha256).toBase64(QByteArray::OmitTrailingEquals);
    return QStringLiteral("SHA256:") + QString::fromLatin1(digest);
}

std::optional<std::pair<QString, store_member>> read_listing_line(const QString &line)
{
    // Type and mode, links, owner, group, size, a date in three parts, each after spaces; then one
    // space and the name as it is, spaces of its own included. Read by hand, as everything a store
    // reads (see remote_store.h).
    QStringView fields[8];
    qsizetype at = 0;
    for (QStringView &field : fields) {
        const qsizetype spaces = at;
        while (at < line.size() && line[at].isSpace())
            ++at;
        // The first field may start the line; each later one needs a blank before it, so a line
        // that ends early is turned down.
        if (&field != fields && at == spaces)
            return std::nullopt;
        const qsizetype start = at;
        while (at < line.size() && !line[at].isSpace())
            ++at;
        if (at == start)
            return std::nullopt;
        field = QStringView(line).mid(start, at - start);
    }
    const auto digits = [](QStringView text) { return std::all_of(text.begin(), text.end(), [](QChar c) { return c.isDigit(); }); };
    // Takes files, folders and links; devices, pipes and sockets are left out.
    if (!fields[0].startsWith(u'-') && !fields[0].startsWith(u'd') && !fields[0].startsWith(u'l'))
        return std::nullopt;
    if (!digits(fields[1]) || !digits(fields[4]) || at >= line.size() || line[at] != QLatin1Char(' '))
        return std::nullopt;
    // Just one space is skipped, so a name that itself begins with a blank keeps it.
    QString name = line.mid(at + 1);
    if (name.endsWith(QLatin1Char('\r')))
        name.chop(1);
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String(".."))
        return std::nullopt;
    store_member member;
    if (fields[0].startsWith(u'l')) {
        // libcurl writes a link's target after " -> "; the links made here never hold that text.
        const qsizetype arrow = name.lastIndexOf(QLatin1String(" -> "));
        // "latest -> v3" gives the name "latest" and the link "v3". An arrow at the very start
        // would leave no name.
        if (arrow <= 0)
            return std::nullopt;
        member.link = name.mid(arrow + 4);
        name.truncate(arrow);
    }
    // False for a link, whatever it leads to, which is what keeps remove from descending into it.
    member.folder = fields[0].startsWith(u'd');
    member.size = fields[4].toULongLong();
    if (member.folder)
        name += QLatin1Char('/');
    return std::pair{name, member};
}
