/*
 * Keeps the chat settings of all folders, with what each group was last told, in one store that
 * the functions at the end share. read_chat() and written_chat() translate between a record and
 * its JSON and must stay in step, field by field. Webhook and secret are sealed on the way out and
 * unsealed on the way in. Callers change records in memory, and save_chat_folders() writes them.
 */
#include "app/chat_store.h"

#include "app/window_seam.h"
#include "app/folder_records.h"
#include "app/sealed_text.h"
#include "common/program_folder.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonObject>

namespace {

// A path set in the seam takes the place of the file in the program's folder.
QString earlier_chat_file()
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

// Anything but an array gives an empty set; an element that is not a whole number becomes 0.
std::set<std::int64_t> ids_of(const QJsonValue &value)
{
    std::set<std::int64_t> made;
    for (const QJsonValue &id : value.toArray())
        made.insert(id.toInteger());
    return made;
}

std::optional<chat_settings> read_chat(const QJsonObject &entry)
{
    chat_settings settings;
    settings.folder = entry.value(QStringLiteral("folder")).toString();
    const std::optional<chat_kind> kind = chat_kind_of(entry.value(QStringLiteral("kind")).toString());
    // Without a folder or a known kind a record cannot be used, so nothing is made of it.
    if (settings.folder.isEmpty() || !kind)
        return std::nullopt;
    settings.target.kind = *kind;
    settings.target.webhook = unseal_for_user(entry.value(QStringLiteral("webhook")).toString());
    settings.target.secret = unseal_for_user(entry.value(QStringLiteral("secret")).toString());
    settings.target.mention_all = entry.value(QStringLiteral("mention_all")).toBool();
    // A webhook this user cannot read back sends nothing.
    settings.on = entry.value(QStringLiteral("on")).toBool() && !settings.target.webhook.isEmpty();
    // A missing or non-numeric value gives the default; 0 becomes 1 and 5000 becomes 1440.
    settings.minutes = std::clamp(entry.value(QStringLiteral("minutes")).toInt(DEFAULT_CHAT_MINUTES), 1, 24 * 60);
    const QJsonObject told = entry.value(QStringLiteral("told")).toObject();
    // The presence of "told" is the flag itself. It is written with all its keys even when both
    // sets are empty, so "told of an empty folder" stays distinct from "told nothing yet".
    settings.told_anything = !told.isEmpty();
    settings.told_open = ids_of(told.value(QStringLiteral("open")));
    settings.told_resolved = ids_of(told.value(QStringLiteral("resolved")));
    settings.told_reply = told.value(QStringLiteral("reply")).toInteger();
    return settings;
}

QJsonObject written_chat(const chat_settings &entry)
{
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
    return saved;
}

kept_records<chat_settings> &chat_records()
{
    // Made at first use. The store gets the path as a function rather than a value, so the seam is
    // not read here.
    static kept_records<chat_settings> store({folder_setting::chat, earlier_chat_file, read_chat, written_chat});
    return store;
}

} // namespace

std::vector<chat_settings> &chat_folders()
{
    return chat_records().all();
}

void reload_chat_folders()
{
    chat_records().reload();
}

// With `make`, a missing record is added holding just the folder and defaults; it is not saved
// until save_chat_folders() is called. Without it, the answer is null.
chat_settings *chat_settings_of(const QString &folder, bool make)
{
    if (chat_settings *found = chat_records().of(folder))
        return found;
    if (!make)
        return nullptr;
    chat_settings made;
    made.folder = folder;
    return &chat_records().add(std::move(made));
}

// On false, chat_store_problem() is where the dialog gets the reason it shows.
bool save_chat_folders()
{
    return chat_records().save();
}

std::optional<unreadable_records> chat_store_problem()
{
    return chat_records().problem();
}
