#pragma once
// What an unfinished publish of a version wrote on the server, kept beside the program
// (plorin.publishing/) until that version is published: which files it was about to write, and
// which it wrote whole, with which content. A publish cut off and picked up later takes a file
// already there as done only when it is what was written (its path with the same SHA-256), or,
// for a file never about to be written, when it is the version before's copy of the same content.
// Without a record of the version (begun elsewhere, or the record lost) nothing there is taken as
// done: it is sent again.
#include <QJsonObject>
#include <QString>

#include <chrono>
#include <utility>
#include <vector>

class publish_record {
public:
    // `place`: the target and the folder's name there; `version`: N of vN.
    publish_record(const QString &place, int version);

    bool begun() const { return begun_; }
    // Whether the file already there at `path` is this publish's to keep: `sha256` is what it must
    // hold, `unchanged` whether the version before held that too.
    bool holds(const QString &path, const QString &sha256, bool unchanged) const;

    // Kept before the version's first byte is written (the version before copied into it).
    bool begin();
    // Kept before any of `files` (path, SHA-256) is written.
    bool about_to_write(const std::vector<std::pair<QString, QString>> &files);
    // A file written whole (kept now and then, and by flush).
    void wrote(const QString &path, const QString &sha256);
    void flush();
    // The version is published: nothing more to pick up.
    void forget();

private:
    bool save();

    QString file_;
    QString place_;
    int version_ = 0;
    bool begun_ = false;
    QJsonObject writing_, written_;
    std::chrono::steady_clock::time_point saved_{};
};
