/*
 * Reads a JSON file as one of three outcomes (absent, unreadable, read) and writes one through
 * QSaveFile, which replaces the old file only at commit.
 */
#include "app/json_file.h"

#include <QFile>
#include <QJsonDocument>
#include <QSaveFile>

json_file read_json_file(const QString &path)
{
    json_file read;
    QFile file(path);
    if (!file.exists())
        return read;
    // Set ahead of the checks, so that each early return below already carries the right state;
    // the end of the function alone changes it to read.
    read.is = json_file::state::unreadable;
    if (!file.open(QIODevice::ReadOnly)) {
        read.problem = file.errorString();
        return read;
    }
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &error);
    // Checked before the parse error, because a read that broke off would usually fail to parse
    // too, and the system's words tell the cause.
    if (file.error() != QFileDevice::NoError) {
        read.problem = file.errorString();
        return read;
    }
    if (error.error != QJsonParseError::NoError || !document.isObject()) {
        read.problem = QStringLiteral("文件已损坏");
        return read;
    }
    read.is = json_file::state::read;
    read.object = document.object();
    return read;
}

bool write_json_file(const QString &path, const QJsonObject &object, bool owner_only)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    if (owner_only)
        file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    file.write(QJsonDocument(object).toJson());
    // The result of write needs no check of its own: commit returns false after a failed write.
    return file.commit();
}
