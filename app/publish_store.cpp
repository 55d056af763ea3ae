/*
 * Holds the publish settings of each folder as records in one store, and turns them to and from
 * JSON. The public functions all go through that store, which is given the reader, the writer and
 * the place of the earlier file. Callers edit records in place through the reference or pointer
 * they get, then call save_publish_folders() to have the changes kept.
 */
#include "app/publish_store.h"

#include "app/window_seam.h"
#include "app/folder_records.h"
#include "app/sealed_text.h"
#include "common/program_folder.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonObject>

namespace {

// A path set in the seam wins over the file in the program's folder.
QString earlier_publish_file()
{
    if (!seam().files.publish_store.isEmpty())
        return seam().files.publish_store;
    return QDir(QString::fromStdString(program_folder())).filePath(QString::fromLatin1(PUBLISH_STORE_FILE_NAME));
}

// A missing key, or a value of another type, reads as an empty string or 0, so an entry without
// some fields still loads. Only one without a folder is turned down.
std::optional<publish_settings> read_publish(const QJsonObject &entry)
{
    publish_settings settings;
    settings.folder = entry.value(QStringLiteral("folder")).toString();
    settings.target = entry.value(QStringLiteral("target")).toString();
    settings.user = entry.value(QStringLiteral("user")).toString();
    settings.password = unseal_for_user(entry.value(QStringLiteral("password")).toString());
    settings.key_file = entry.value(QStringLiteral("key_file")).toString();
    settings.host_key = entry.value(QStringLiteral("host_key")).toString();
    settings.web_address = entry.value(QStringLiteral("web_address")).toString();
    for (const QJsonValue &one : entry.value(QStringLiteral("published")).toArray()) {
        const QJsonObject v = one.toObject();
        // Filled by position: the order must stay that of published_version's fields. Three of
        // them are strings, so a swap would still compile.
        settings.published.push_back({v.value(QStringLiteral("n")).toInt(), v.value(QStringLiteral("time")).toString(),
                                      v.value(QStringLiteral("address")).toString(), v.value(QStringLiteral("entry")).toString()});
    }
    // Records are looked up by folder, so one without it could not be found again.
    if (settings.folder.isEmpty())
        return std::nullopt;
    return settings;
}

// The keys must match those in read_publish, or the field comes back empty.
QJsonObject written_publish(const publish_settings &entry)
{
    QJsonArray published;
    for (const published_version &v : entry.published)
        published.append(QJsonObject{{QStringLiteral("n"), v.n}, {QStringLiteral("time"), v.time}, {QStringLiteral("address"), v.address},
                                     {QStringLiteral("entry"), v.entry}});
    return QJsonObject{{QStringLiteral("folder"), entry.folder},
                       {QStringLiteral("target"), entry.target},
                       {QStringLiteral("user"), entry.user},
                       {QStringLiteral("password"), seal_for_user(entry.password)},
                       {QStringLiteral("key_file"), entry.key_file},
                       {QStringLiteral("host_key"), entry.host_key},
                       {QStringLiteral("web_address"), entry.web_address},
                       {QStringLiteral("published"), published}};
}

kept_records<publish_settings> &publish_records()
{
    static kept_records<publish_settings> store({folder_setting::publish, earlier_publish_file, read_publish, written_publish});
    return store;
}

} // namespace

std::vector<publish_settings> &publish_folders()
{
    return publish_records().all();
}

void reload_publish_folders()
{
    publish_records().reload();
}

// The records are held in a vector, so don't keep the pointer across a later add or reload.
publish_settings *publish_settings_of(const QString &folder, bool make)
{
    if (publish_settings *found = publish_records().of(folder))
        return found;
    if (!make)
        return nullptr;
    publish_settings made;
    made.folder = folder;
    return &publish_records().add(std::move(made));
}

bool save_publish_folders()
{
    return publish_records().save();
}

std::optional<unreadable_records> publish_store_problem()
{
    return publish_records().problem();
}
