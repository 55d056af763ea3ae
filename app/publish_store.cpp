#include "app/publish_store.h"

#include "app/window_seam.h"
#include "app/folder_records.h"
#include "app/private_store.h"
#include "app/sealed_text.h"
#include "common/program_folder.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonObject>

namespace {

std::vector<publish_settings> kept;
bool kept_read = false;

QString store_file()
{
    if (!seam().files.publish_store.isEmpty())
        return seam().files.publish_store;
    return QDir(QString::fromStdString(program_folder())).filePath(QString::fromLatin1(PUBLISH_STORE_FILE_NAME));
}

void load()
{
    kept.clear();
    kept_read = true;
    for (const QJsonObject &entry : read_folder_records(folder_setting::publish, store_file()).records) {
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
            settings.published.push_back({v.value(QStringLiteral("n")).toInt(), v.value(QStringLiteral("time")).toString(),
                                          v.value(QStringLiteral("address")).toString(), v.value(QStringLiteral("entry")).toString()});
        }
        if (!settings.folder.isEmpty())
            kept.push_back(std::move(settings));
    }
}

} // namespace

std::vector<publish_settings> &publish_folders()
{
    if (!kept_read)
        load();
    return kept;
}

void reload_publish_folders()
{
    load();
}

publish_settings *publish_settings_of(const QString &folder, bool make)
{
    for (publish_settings &entry : publish_folders())
        if (entry.folder == folder || same_folder(entry.folder, folder))
            return &entry;
    if (!make)
        return nullptr;
    publish_folders().push_back({});
    publish_folders().back().folder = folder;
    return &publish_folders().back();
}

bool save_publish_folders()
{
    std::vector<QJsonObject> folders;
    for (const publish_settings &entry : publish_folders()) {
        QJsonArray published;
        for (const published_version &v : entry.published)
            published.append(QJsonObject{{QStringLiteral("n"), v.n}, {QStringLiteral("time"), v.time}, {QStringLiteral("address"), v.address},
                                         {QStringLiteral("entry"), v.entry}});
        folders.push_back(QJsonObject{{QStringLiteral("folder"), entry.folder},
                                   {QStringLiteral("target"), entry.target},
                                   {QStringLiteral("user"), entry.user},
                                   {QStringLiteral("password"), seal_for_user(entry.password)},
                                   {QStringLiteral("key_file"), entry.key_file},
                                   {QStringLiteral("host_key"), entry.host_key},
                                   {QStringLiteral("web_address"), entry.web_address},
                                   {QStringLiteral("published"), published}});
    }
    return !write_folder_records(folder_setting::publish, folders);
}
