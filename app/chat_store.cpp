#include "app/chat_store.h"

#include "app/window_seam.h"
#include "app/folder_records.h"
#include "app/private_store.h"
#include "app/sealed_text.h"
#include "common/program_folder.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonObject>

namespace {

std::vector<chat_settings> kept;
bool kept_read = false;

QString store_file()
{
    if (!seam().files.chat_store.isEmpty())
        return seam().files.chat_store;
    return QDir(QString::fromStdString(program_folder())).filePath(QString::fromLatin1(CHAT_STORE_FILE_NAME));
}

QJsonArray ids(const std::set<std::int64_t> &set)
{
    QJsonArray made;
    for (const std::int64_t id : set)
        made.append(qint64(id));
    return made;
}

std::set<std::int64_t> ids_of(const QJsonValue &value)
{
    std::set<std::int64_t> made;
    for (const QJsonValue &id : value.toArray())
        made.insert(id.toInteger());
    return made;
}

void load()
{
    kept.clear();
    kept_read = true;
    for (const QJsonObject &entry : read_folder_records(folder_setting::chat, store_file()).records) {
        chat_settings settings;
        settings.folder = entry.value(QStringLiteral("folder")).toString();
        const std::optional<chat_kind> kind = chat_kind_of(entry.value(QStringLiteral("kind")).toString());
        if (settings.folder.isEmpty() || !kind)
            continue;
        settings.target.kind = *kind;
        settings.target.webhook = unseal_for_user(entry.value(QStringLiteral("webhook")).toString());
        settings.target.secret = unseal_for_user(entry.value(QStringLiteral("secret")).toString());
        settings.target.mention_all = entry.value(QStringLiteral("mention_all")).toBool();
        // A webhook this user cannot read back sends nothing.
        settings.on = entry.value(QStringLiteral("on")).toBool() && !settings.target.webhook.isEmpty();
        settings.minutes = std::clamp(entry.value(QStringLiteral("minutes")).toInt(DEFAULT_CHAT_MINUTES), 1, 24 * 60);
        const QJsonObject told = entry.value(QStringLiteral("told")).toObject();
        settings.told_anything = !told.isEmpty();
        settings.told_open = ids_of(told.value(QStringLiteral("open")));
        settings.told_resolved = ids_of(told.value(QStringLiteral("resolved")));
        settings.told_reply = told.value(QStringLiteral("reply")).toInteger();
        kept.push_back(std::move(settings));
    }
}

} // namespace

std::vector<chat_settings> &chat_folders()
{
    if (!kept_read)
        load();
    return kept;
}

void reload_chat_folders()
{
    load();
}

chat_settings *chat_settings_of(const QString &folder, bool make)
{
    for (chat_settings &entry : chat_folders())
        if (entry.folder == folder || same_folder(entry.folder, folder))
            return &entry;
    if (!make)
        return nullptr;
    chat_folders().push_back({});
    chat_folders().back().folder = folder;
    return &chat_folders().back();
}

bool save_chat_folders()
{
    std::vector<QJsonObject> folders;
    for (const chat_settings &entry : chat_folders()) {
        QJsonObject saved{{QStringLiteral("folder"), entry.folder},
                          {QStringLiteral("on"), entry.on},
                          {QStringLiteral("kind"), chat_kind_key(entry.target.kind)},
                          {QStringLiteral("webhook"), seal_for_user(entry.target.webhook)},
                          {QStringLiteral("secret"), seal_for_user(entry.target.secret)},
                          {QStringLiteral("mention_all"), entry.target.mention_all},
                          {QStringLiteral("minutes"), entry.minutes}};
        if (entry.told_anything)
            saved.insert(QStringLiteral("told"), QJsonObject{{QStringLiteral("open"), ids(entry.told_open)},
                                                             {QStringLiteral("resolved"), ids(entry.told_resolved)},
                                                             {QStringLiteral("reply"), qint64(entry.told_reply)}});
        folders.push_back(saved);
    }
    return !write_folder_records(folder_setting::chat, folders);
}
