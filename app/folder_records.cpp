/*
 * Keeps the JSON records of a folder setting in the program database, one text per folder, and
 * moves them in from an earlier file while the database has none. Reading tries the database first
 * and turns to the file only when the setting has no texts there. A failure comes back as a
 * problem with no records, so that a caller can tell it from an empty setting and refrain from
 * writing over it.
 */
#include "app/folder_records.h"

#include "app/json_file.h"
#include "app/window_database.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>

namespace {

// A folder's path as the system resolves it, for comparing: through links, without "." or "..",
// a trailing slash or a doubled one.
QString resolved_folder(const QString &folder)
{
    const QFileInfo info(folder);
    // The canonical path is empty for a folder that does not exist; the absolute path is then
    // tidied as text only, so that a deleted or unplugged folder can still be compared.
    const QString canonical = info.canonicalFilePath();
    return canonical.isEmpty() ? QDir::cleanPath(info.absoluteFilePath()) : canonical;
}

QString folder_of(const QJsonObject &record)
{
    return record.value(QStringLiteral("folder")).toString();
}

std::vector<QJsonObject> records_in(const QJsonArray &array)
{
    std::vector<QJsonObject> records;
    // An entry that is not an object, or has no folder, is passed over without costing the others
    // their place.
    for (const QJsonValue &value : array)
        if (value.isObject() && !folder_of(value.toObject()).isEmpty())
            records.push_back(value.toObject());
    return records;
}

folder_records earlier_records(const QString &earlier_file)
{
    const json_file read = read_json_file(earlier_file);
    const QJsonValue folders = read.object.value(QStringLiteral("folders"));
    // This must come before the array check: a missing file also has no "folders" and would be
    // reported as damaged.
    if (read.is == json_file::state::absent)
        return {};
    if (read.is == json_file::state::unreadable || !folders.isArray())
        return {{}, unreadable_records{QFileInfo(earlier_file).fileName(),
                                       read.is == json_file::state::unreadable ? read.problem : QStringLiteral("文件已损坏")}};
    return {records_in(folders.toArray()), std::nullopt};
}

// Moves the earlier file's records in; they are read from the file as long as that fails, and a
// file that cannot be read is left as it is, for the designer to see to.
folder_records moved_in(folder_setting setting, const QString &earlier_file)
{
    folder_records earlier = earlier_records(earlier_file);
    // write_folder_records returns words on failure, so a value here means nothing was moved. The
    // file then keeps its name and a later read can try again.
    if (earlier.problem || write_folder_records(setting, earlier.records))
        return earlier;
    const QString kept = earlier_file + QStringLiteral(".moved");
    // QFile::rename does not replace an existing file, so an older ".moved" has to go first.
    QFile::remove(kept);
    QFile::rename(earlier_file, kept);
    return earlier;
}

// The database's failure: it may hold any folder's records, so none are taken from elsewhere.
folder_records database_unreadable(const store_failure &failure)
{
    return {{}, unreadable_records{QFileInfo(program_database_file()).fileName(), remark_store_failure_text(failure)}};
}

} // namespace

folder_records read_folder_records(folder_setting setting, const QString &earlier_file)
{
    const std::string option(rule_of(setting).key);
    const store_result<remark_store *> opened = program_database();
    if (const store_failure *failure = std::get_if<store_failure>(&opened))
        return database_unreadable(*failure);
    const store_result<std::vector<std::string>> texts = std::get<remark_store *>(opened)->folder_setting_texts(option);
    if (const store_failure *failure = std::get_if<store_failure>(&texts))
        return database_unreadable(*failure);
    // Both conditions count: a setting whose records were all removed has no texts either, and it
    // is the renamed file that keeps the old ones from coming back.
    if (std::get<std::vector<std::string>>(texts).empty() && QFileInfo::exists(earlier_file))
        return moved_in(setting, earlier_file);
    QJsonArray array;
    for (const std::string &text : std::get<std::vector<std::string>>(texts))
        array.append(QJsonDocument::fromJson(QByteArray::fromStdString(text)).object());
    return {records_in(array), std::nullopt};
}

std::optional<QString> write_folder_records(folder_setting setting, const std::vector<QJsonObject> &records)
{
    const std::string option(rule_of(setting).key);
    std::vector<std::pair<std::string, std::string>> texts;
    // The database key comes from the record's own "folder", while the record keeps the path as it
    // was spelled.
    for (const QJsonObject &record : records)
        texts.emplace_back(folder_key(folder_of(record)), QJsonDocument(record).toJson(QJsonDocument::Compact).toStdString());
    const QString failure = changed_in_database<bool>([&](remark_store &db) { return db.set_folder_setting_texts(option, texts); });
    // Empty words mean success and become nullopt, so for the callers having a value means
    // failure.
    return failure.isEmpty() ? std::nullopt : std::optional<QString>(failure);
}

bool same_folder(const QString &a, const QString &b)
{
    if (a == b)
        return true;
#ifdef _WIN32
    const Qt::CaseSensitivity paths_case = Qt::CaseInsensitive;
#else
    const Qt::CaseSensitivity paths_case = Qt::CaseSensitive;
#endif
    return QString::compare(resolved_folder(a), resolved_folder(b), paths_case) == 0;
}

QString not_kept_text(const std::optional<unreadable_records> &problem)
{
    // Without a read problem it was the save itself that failed, so the database file is what gets
    // named.
    if (!problem)
        return QFileInfo(program_database_file()).fileName();
    return QStringLiteral("无法读取 %1（%2），其中可能有你的设置，所以没有覆盖它").arg(problem->file, problem->why);
}
