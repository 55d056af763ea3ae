/*
 * Checks a publish address and runs a publish from the local files to the switch. publish_folder
 * keeps a fixed order: hash the files, make the project's folder, read what is published, prepare
 * the new version, send, check, and switch last. The steps share one publish_run, through which a
 * failing step leaves its reason in the outcome, so publish_folder just returns it.
 */
#include "app/publish.h"

#include "app/publish_record.h"
#include "app/publish_steps.h"
#include "app/store_kinds.h"
#include "app/store_names.h"
#include "common/program_folder.h"

#include <QUrl>

namespace fs = std::filesystem;

std::optional<publish_target> read_publish_target(const QString &text, QString &why)
{
    // Tolerant: a folder name with spaces or Chinese, pasted as it reads, is what designers have.
    const QUrl url(text.trimmed(), QUrl::TolerantMode);
    // Text without a scheme, such as "host/path", still parses as a relative address, so host and
    // scheme are tested too.
    if (!url.isValid() || url.host().isEmpty() || url.scheme().isEmpty()) {
        why = QStringLiteral("发布地址不对：请填写 %1 开头的地址").arg(address_beginnings());
        return std::nullopt;
    }
    publish_target target;
    target.kind = store_kind_of(url.scheme());
    if (!target.kind) {
        why = QStringLiteral("发布地址不对：不能发布到 %1:// 地址，请填写 %2 开头的地址").arg(url.scheme(), address_beginnings());
        return std::nullopt;
    }
    if (target.kind->takes && !target.kind->takes(text.trimmed())) {
        why = QStringLiteral("发布地址不对：%1 的地址是 %2").arg(target.kind->name, target.kind->example);
        return std::nullopt;
    }
    if (!url.password().isEmpty()) {
        why = QStringLiteral("发布地址里不能写密码");
        return std::nullopt;
    }
    target.user = url.userName();
    // An address ending in "me@host/a b/?x=1#y" gives the user "me" and a base ending in
    // "host/a%20b"; the last slash goes because names are joined on with one of their own.
    QUrl bare = url;
    bare.setUserInfo({});
    bare.setQuery(QString());
    bare.setFragment(QString());
    target.base = bare.toString(QUrl::FullyEncoded);
    while (target.base.endsWith(QLatin1Char('/')))
        target.base.chop(1);
    return target;
}

QString address_beginnings()
{
    QStringList beginnings;
    for (const store_kind &kind : store_kinds())
        for (const QString &scheme : kind.schemes)
            beginnings << scheme + QStringLiteral("://");
    return beginnings.join(QStringLiteral("、"));
}

std::optional<QString> password_in_clear(const publish_target &target)
{
    // QUrl writes schemes in lower case, so one typed in capitals is caught as well.
    if (!target.base.startsWith(QLatin1String("http://")) && !target.base.startsWith(QLatin1String("s3+http://")))
        return std::nullopt;
    return QStringLiteral("这个地址不加密（http）：用户名和密码会以明文经过网络，同一网络里的人可能看到。服务器支持时，请用 https:// 或 s3://。");
}

publish_outcome publish_folder(const fs::path &folder, const publish_target &target, const QString &password,
                               const std::function<void(const publish_progress &)> &progress, std::atomic<bool> *cancel)
{
    publish_outcome outcome;
    QString why;
    std::optional<std::vector<local_file>> files = local_files_of(folder, why);
    // A path ending in a slash has an empty last part: "work/shop/" takes its name from the
    // parent, "shop".
    const QString name = QString::fromStdString(path_to_utf8(folder.filename().empty() ? folder.parent_path().filename() : folder.filename()));
    if (const std::optional<QString> unsafe = files ? unpublishable_path(name) : std::nullopt)
        why = *unsafe;
    if (!files || !why.isEmpty()) {
        outcome.failure = why;
        return outcome;
    }
    publish_run run(target, password, cancel, progress, name, outcome);
    outcome.address = published_address(target, name);
    // The project's folder: made once, and the server's own refusal said as it is.
    const store_answer made = run.store->make_folder(run.base);
    // A folder left by an earlier publish is no failure.
    if (!made.ok() && made.is != store_answer::result::exists)
        return run.failed(made, true);
    std::optional<published_state> before = read_published(run);
    if (!before)
        return outcome;
    // With 3 as the newest version, this one is 4.
    outcome.version = before->newest + 1;
    publish_record record(target.base + QLatin1Char('/') + name, outcome.version);
    if (!prepare_version(run, *before, *files, record))
        return outcome;
    if (!send_what_is_missing(run, *before, *files, record) || !check_version(run, *files))
        return outcome;
    if (!switch_to_version(run, *before, *files))
        return outcome;
    // The returns above leave the record in place, so that the next publish can pick this version
    // up.
    record.forget();
    outcome.ok = true;
    return outcome;
}
