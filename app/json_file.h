#pragma once
// The small JSON files the window keeps beside the program (plorin.private, plorin.settings,
// plorin.running): read as an object, told apart from a missing file and from one that cannot be
// read, and written whole or not at all.
#include <QJsonObject>
#include <QString>

struct json_file {
    enum class state { absent, read, unreadable };
    state is = state::absent;
    QJsonObject object;
    // Why it could not be read, in the window's words or the system's.
    QString problem;
};

json_file read_json_file(const QString &path);

// False when it could not be written (the earlier file then stays as it was). `owner_only`: the
// file is the user's alone before a byte of it is written.
bool write_json_file(const QString &path, const QJsonObject &object, bool owner_only = false);
