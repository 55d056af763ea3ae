/*
 * Keeps a JSON note of an unfinished publish, so that a later one can tell whole files from
 * half-written ones. The order of calls carries the meaning: begin and about_to_write save before
 * the server is written to, wrote notes a file after it, and forget ends the note. holds answers
 * from what the constructor loaded.
 */
#include "app/publish_record.h"

#include "app/json_file.h"
#include "common/program_folder.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace {

// Files written are kept to the record at most this often, and at the end.
constexpr auto SAVED_EVERY = std::chrono::seconds(2);

} // namespace

publish_record::publish_record(const QString &place, int version) : place_(place), version_(version)
{
    const QDir folder(QString::fromStdString(program_folder()) + QStringLiteral("/plorin.publishing"));
    // Hashing turns a place with slashes or other special characters into a plain file name of 24
    // hex digits.
    file_ = folder.filePath(QString::fromLatin1(QCryptographicHash::hash(place.toUtf8(), QCryptographicHash::Sha256).toHex().left(24))
                            + QStringLiteral(".json"));
    const json_file read = read_json_file(file_);
    // The version is not part of the name, so a record left by version 4 is found, and ignored,
    // when 5 is published.
    if (read.is == json_file::state::read && read.object.value(QStringLiteral("place")).toString() == place
        && read.object.value(QStringLiteral("version")).toInt() == version) {
        begun_ = true;
        writing_ = read.object.value(QStringLiteral("writing")).toObject();
        written_ = read.object.value(QStringLiteral("written")).toObject();
    }
}

bool publish_record::holds(const QString &path, const QString &sha256, bool unchanged) const
{
    if (!begun_)
        return false;
    // A finished file is listed in both maps, so `written_` is asked first.
    if (written_.contains(path))
        return written_.value(path).toString() == sha256;
    // About to be written and cut off: whatever is there may be half of it, or the old bytes.
    return !writing_.contains(path) && unchanged;
}

bool publish_record::save()
{
    saved_ = std::chrono::steady_clock::now();
    QDir().mkpath(QFileInfo(file_).path());
    return write_json_file(file_, QJsonObject{{QStringLiteral("place"), place_}, {QStringLiteral("version"), version_},
                                              {QStringLiteral("writing"), writing_}, {QStringLiteral("written"), written_}});
}

bool publish_record::begin()
{
    if (!begun_)
        begun_ = save();
    return begun_;
}

bool publish_record::about_to_write(const std::vector<std::pair<QString, QString>> &files)
{
    for (const auto &[path, sha256] : files)
        writing_.insert(path, sha256);
    return save();
}

void publish_record::wrote(const QString &path, const QString &sha256)
{
    written_.insert(path, sha256);
    // Files finished since the last save may be lost from the record, but they still stand in
    // `writing_` and are sent again.
    if (std::chrono::steady_clock::now() - saved_ >= SAVED_EVERY)
        save();
}

void publish_record::flush()
{
    if (begun_)
        save();
}

void publish_record::forget()
{
    QFile::remove(file_);
    // Keeps a later flush from bringing the file back.
    begun_ = false;
}
