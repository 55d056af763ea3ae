/*
 * Gathers what differs between kinds of storage into one table and looks rows up in it. A scheme
 * picks a row, and that row's function pointers then check an address, give the browser's address
 * or open the store as a `remote_store`.
 */
#include "app/store_kinds.h"

#include "app/publish_target.h"
#include "app/s3.h"
#include "app/sftp.h"
#include "app/webdav.h"

const std::vector<store_kind> &store_kinds()
{
    // Built on the first call and constant afterwards, so pointers into it stay valid. The
    // initializers are positional and must follow the member order of `store_kind`; the row order
    // is also the order of the names shown.
    static const std::vector<store_kind> kinds{
        {QStringLiteral("WebDAV"), {QStringLiteral("https"), QStringLiteral("http")}, QStringLiteral("https://nas.example.com/dav/原型"),
         QStringLiteral("WebDAV（https://…，NAS、Nextcloud、Seafile）"), false, 4, nullptr, nullptr,
         [](const publish_target &target, const QString &secret) -> std::unique_ptr<remote_store> {
             return std::make_unique<webdav_store>(target.base.toUtf8(), target.user, secret);
         }},
        {QStringLiteral("SFTP"), {QStringLiteral("sftp")}, QStringLiteral("sftp://用户@服务器/路径"),
         QStringLiteral("SFTP（sftp://用户@服务器/路径，服务器的主机密钥用 --host-key 确认）"), false, 8, nullptr, nullptr,
         [](const publish_target &target, const QString &secret) -> std::unique_ptr<remote_store> {
             return std::make_unique<sftp_store>(target.base.toUtf8(), sftp_login{target.user, secret, target.key_file, target.host_key});
         }},
        {QStringLiteral("S3"), {QStringLiteral("s3"), QStringLiteral("s3+http")}, QStringLiteral("s3://端点/存储桶/路径"),
         QStringLiteral("S3（s3://端点/存储桶/路径，--user 为 AccessKey ID）"), true, 32,
         [](const QString &address) { return read_s3_place(address).has_value(); },
         [](const publish_target &target) {
             // `target.base` must be an address that `takes` accepts, because the optional is
             // dereferenced here and again in `open`.
             const s3_place place = *read_s3_place(target.base);
             return QString::fromUtf8(place.url_of(place.prefix));
         },
         [](const publish_target &target, const QString &secret) -> std::unique_ptr<remote_store> {
             return std::make_unique<s3_store>(*read_s3_place(target.base), target.user, secret);
         }},
    };
    return kinds;
}

// Only the argument is lowered, so "SFTP" finds "sftp" as long as the table's schemes are written
// in lower case.
const store_kind *store_kind_of(const QString &scheme)
{
    for (const store_kind &kind : store_kinds())
        if (kind.schemes.contains(scheme.toLower()))
            return &kind;
    return nullptr;
}

QString store_kind_names()
{
    QStringList names;
    for (const store_kind &kind : store_kinds())
        names << kind.name;
    // Three names give the first two joined by "、", then " 或 " and the third; below two, `last()`
    // is not reached.
    return names.size() < 2 ? names.join(QString()) : names.mid(0, names.size() - 1).join(QStringLiteral("、")) + QStringLiteral(" 或 ") + names.last();
}
