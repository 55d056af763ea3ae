#include "app/folder_records.h"

#include "app/json_file.h"
#include "app/remarks.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>

namespace {

QString folder_of(const QJsonObject &record)
{
    return record.value(QStringLiteral("folder")).toString();
}

std::vector<QJsonObject> records_in(const QJsonArray &array)
{
    std::vector<QJsonObject> records;
    for (const QJsonValue &value : array)
        if (value.isObject() && !folder_of(value.toObject()).isEmpty())
            records.push_back(value.toObject());
    return records;
}

std::vector<QJsonObject> earlier_records(const QString &earlier_file)
{
    return records_in(read_json_file(earlier_file).object.value(QStringLiteral("folders")).toArray());
}

// Moves the earlier file's records in; they are read from the file as long as that fails.
std::vector<QJsonObject> moved_in(folder_setting setting, const QString &earlier_file)
{
    std::vector<QJsonObject> records = earlier_records(earlier_file);
    if (const std::optional<QString> failed = write_folder_records(setting, records))
        return records;
    const QString kept = earlier_file + QStringLiteral(".moved");
    QFile::remove(kept);
    QFile::rename(earlier_file, kept);
    return records;
}

} // namespace

std::vector<QJsonObject> read_folder_records(folder_setting setting, const QString &earlier_file)
{
    const std::string option(rule_of(setting).key);
    const store_result<remark_store *> opened = program_database();
    if (std::holds_alternative<store_failure>(opened))
        return earlier_records(earlier_file);
    const store_result<std::vector<std::string>> texts = std::get<remark_store *>(opened)->folder_setting_texts(option);
    if (std::holds_alternative<store_failure>(texts))
        return earlier_records(earlier_file);
    if (std::get<std::vector<std::string>>(texts).empty() && QFileInfo::exists(earlier_file))
        return moved_in(setting, earlier_file);
    QJsonArray array;
    for (const std::string &text : std::get<std::vector<std::string>>(texts))
        array.append(QJsonDocument::fromJson(QByteArray::fromStdString(text)).object());
    return records_in(array);
}

std::optional<QString> write_folder_records(folder_setting setting, const std::vector<QJsonObject> &records)
{
    const std::string option(rule_of(setting).key);
    std::vector<std::pair<std::string, std::string>> texts;
    for (const QJsonObject &record : records)
        texts.emplace_back(folder_key(folder_of(record)), QJsonDocument(record).toJson(QJsonDocument::Compact).toStdString());
    const QString failure = changed_in_database<bool>([&](remark_store &db) { return db.set_folder_setting_texts(option, texts); });
    return failure.isEmpty() ? std::nullopt : std::optional<QString>(failure);
}
