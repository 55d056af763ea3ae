/*
 * Turns private folders and their invited people into JSON entries and back, and holds them in one
 * store shared by the functions at the end. Callers change the entries in place, through
 * private_folders or private_folder_of, and then call save_private_folders to keep the change.
 * Keys are plain text in memory; they are sealed on the way out and unsealed on the way in.
 */
#include "app/private_store.h"

#include "app/window_seam.h"
#include "app/sealed_text.h"
#include "common/program_folder.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonObject>

namespace {

// Where an earlier version of the program kept them, to be moved into the database once.
QString earlier_invited_file()
{
    // The seam's path goes first; the program folder is used when the seam names none.
    if (!seam().files.private_store.isEmpty())
        return seam().files.private_store;
    return QDir(QString::fromStdString(program_folder())).filePath(QString::fromLatin1(PRIVATE_STORE_FILE_NAME));
}

std::optional<private_folder> read_invited(const QJsonObject &entry)
{
    private_folder folder;
    folder.folder = entry.value(QStringLiteral("folder")).toString();
    folder.on = entry.value(QStringLiteral("private")).toBool();
    for (const QJsonValue &someone : entry.value(QStringLiteral("people")).toArray()) {
        const QJsonObject person = someone.toObject();
        invited_person invited;
        invited.name = person.value(QStringLiteral("name")).toString();
        invited.key = unseal_for_user(person.value(QStringLiteral("key")).toString());
        const QDateTime visit = QDateTime::fromString(person.value(QStringLiteral("last_visit")).toString(), Qt::ISODate);
        // A missing or malformed time reads as invalid and leaves the person as never having
        // visited.
        if (visit.isValid())
            invited.last_visit = visit.toUTC();
        // A key this user cannot read back is a link that no longer works.
        if (!invited.name.isEmpty() && !invited.key.isEmpty())
            folder.people.push_back(std::move(invited));
    }
    // Entries are found by their folder, so one without it is dropped, people and all.
    if (folder.folder.isEmpty())
        return std::nullopt;
    return folder;
}

QJsonObject written_invited(const private_folder &entry)
{
    QJsonArray people;
    for (const invited_person &person : entry.people) {
        QJsonObject saved{{QStringLiteral("name"), person.name}, {QStringLiteral("key"), seal_for_user(person.key)}};
        // Left out when there was no visit, which read_invited reads back as none.
        if (person.last_visit)
            saved.insert(QStringLiteral("last_visit"), person.last_visit->toString(Qt::ISODate));
        people.append(saved);
    }
    return QJsonObject{{QStringLiteral("folder"), entry.folder}, {QStringLiteral("private"), entry.on},
                       {QStringLiteral("people"), people}};
}

kept_records<private_folder> &invited_records()
{
    // Built at the first call and kept until the program ends, so the functions below all work on
    // the same list.
    static kept_records<private_folder> store({folder_setting::invited, earlier_invited_file, read_invited, written_invited});
    return store;
}

} // namespace

std::vector<private_folder> &private_folders()
{
    return invited_records().all();
}

void reload_private_folders()
{
    invited_records().reload();
}

std::optional<unreadable_records> private_store_problem()
{
    return invited_records().problem();
}

private_folder *private_folder_of(const QString &folder, bool make)
{
    if (private_folder *found = invited_records().of(folder))
        return found;
    if (!make)
        return nullptr;
    // While they cannot be read, a folder may be private: it stays so until the designer says.
    return &invited_records().add({folder, private_store_problem().has_value(), {}});
}

bool save_private_folders()
{
    return invited_records().save();
}
