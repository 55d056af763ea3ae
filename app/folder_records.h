#pragma once
// A folder's settings that are more than on or off (where its remarks go in a group chat, where it
// is published, who is invited): one JSON object a folder, named by its "folder", kept in the
// program database with the folder's options. The file an earlier version of the program kept them in is read once,
// moved in, and left beside the program renamed (".moved"), so that nothing a user saved is lost.
#include "app/folder_option_rules.h"

#include <QJsonObject>
#include <QString>

#include <optional>
#include <vector>

// What could not be read: the file's name, and why.
struct unreadable_records {
    QString file;
    QString why;
};

struct folder_records {
    std::vector<QJsonObject> records;
    // Set, with no records, when the database could not be read, or the earlier file waiting to be
    // moved in exists but cannot be read (it then stays where it is, as it is).
    std::optional<unreadable_records> problem;
};

// Every folder's object of the setting; the first time, those of `earlier_file`'s "folders".
folder_records read_folder_records(folder_setting setting, const QString &earlier_file);
// Keeps these, and forgets the folders no longer among them; the failure's words when the database
// could not take them (it then holds what it held).
std::optional<QString> write_folder_records(folder_setting setting, const std::vector<QJsonObject> &records);

// What a save that kept nothing names: the database, or what could not be read and why it was left
// as it was.
QString not_kept_text(const std::optional<unreadable_records> &problem);

// Whether two paths lead to the same folder, however spelled ("/a/x/" and "/a/x"; on Windows also
// "C:\X" and "c:/x").
bool same_folder(const QString &a, const QString &b);

// One setting's records as the window uses them: read the first time into values of T (a struct
// with its `folder`), found by folder however its path is spelled, and kept whole. What could not
// be read is not half-used: nothing of it is taken in, and nothing is kept over it, since it may
// hold what the designer set; the window says so (problem()).
template <typename T> class kept_records {
public:
    struct format {
        folder_setting setting;
        // Where an earlier version of the program kept them, to be moved in once.
        QString (*earlier_file)();
        // A record as a value; nothing for one that is of no use (no folder, a secret this user
        // cannot read back).
        std::optional<T> (*read)(const QJsonObject &record);
        QJsonObject (*write)(const T &value);
    };

    explicit kept_records(format how) : how_(how) {}

    std::vector<T> &all()
    {
        if (!read_)
            reload();
        return values_;
    }

    // Reads them again, as a new start of the program does.
    void reload()
    {
        values_.clear();
        read_ = true;
        folder_records read = read_folder_records(how_.setting, how_.earlier_file());
        problem_ = read.problem;
        if (problem_)
            return;
        for (const QJsonObject &record : read.records)
            if (std::optional<T> value = how_.read(record))
                values_.push_back(std::move(*value));
    }

    const std::optional<unreadable_records> &problem()
    {
        all();
        return problem_;
    }

    // The folder's value; nullptr when it has none.
    T *of(const QString &folder)
    {
        // Asked for every tooltip as a server's log comes in: the folder as the row spells it,
        // which is nearly always as it was kept, goes first and costs no look at the disk.
        for (T &value : all())
            if (value.folder == folder)
                return &value;
        for (T &value : all())
            if (same_folder(value.folder, folder))
                return &value;
        return nullptr;
    }

    T &add(T value)
    {
        all().push_back(std::move(value));
        return all().back();
    }

    // False when they could not be kept (what was kept stays as it was), or could not be read.
    bool save()
    {
        if (problem())
            return false;
        std::vector<QJsonObject> records;
        for (const T &value : all())
            records.push_back(how_.write(value));
        return !write_folder_records(how_.setting, records);
    }

private:
    format how_;
    std::vector<T> values_;
    bool read_ = false;
    std::optional<unreadable_records> problem_;
};
