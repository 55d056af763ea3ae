#include "app/private_store.h"

#include "app/window_seam.h"
#include "app/sealed_text.h"
#include "common/program_folder.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>

namespace {

// The invited people as last read, and why they could not be read.
struct kept_store {
    std::vector<private_folder> folders;
    bool read = false;
    std::optional<unreadable_records> problem;
};

kept_store &kept()
{
    static kept_store store;
    return store;
}

// Where an earlier version of the program kept them, to be moved into the database once.
QString earlier_store_file()
{
    if (!seam().files.private_store.isEmpty())
        return seam().files.private_store;
    return QDir(QString::fromStdString(program_folder())).filePath(QString::fromLatin1(PRIVATE_STORE_FILE_NAME));
}

// A folder's path as the system resolves it, for comparing: through links, without "." or "..",
// a trailing slash or a doubled one.
QString resolved_folder(const QString &folder)
{
    const QFileInfo info(folder);
    const QString canonical = info.canonicalFilePath();
    return canonical.isEmpty() ? QDir::cleanPath(info.absoluteFilePath()) : canonical;
}

void load()
{
    kept_store &store = kept();
    store.folders.clear();
    store.read = true;
    folder_records read = read_folder_records(folder_setting::invited, earlier_store_file());
    store.problem = read.problem;
    if (store.problem)
        return;
    for (const QJsonObject &entry : read.records) {
        private_folder folder;
        folder.folder = entry.value(QStringLiteral("folder")).toString();
        folder.on = entry.value(QStringLiteral("private")).toBool();
        for (const QJsonValue &someone : entry.value(QStringLiteral("people")).toArray()) {
            const QJsonObject person = someone.toObject();
            invited_person invited;
            invited.name = person.value(QStringLiteral("name")).toString();
            invited.key = unseal_for_user(person.value(QStringLiteral("key")).toString());
            const QDateTime visit = QDateTime::fromString(person.value(QStringLiteral("last_visit")).toString(), Qt::ISODate);
            if (visit.isValid())
                invited.last_visit = visit.toUTC();
            // A key this user cannot read back is a link that no longer works.
            if (!invited.name.isEmpty() && !invited.key.isEmpty())
                folder.people.push_back(std::move(invited));
        }
        if (!folder.folder.isEmpty())
            store.folders.push_back(std::move(folder));
    }
}

} // namespace

std::vector<private_folder> &private_folders()
{
    if (!kept().read)
        load();
    return kept().folders;
}

void reload_private_folders()
{
    load();
}

std::optional<unreadable_records> private_store_problem()
{
    private_folders();
    return kept().problem;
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

private_folder *private_folder_of(const QString &folder, bool make)
{
    // Asked for every tooltip as a server's log comes in: the folder as the row spells it, which
    // is nearly always as it was kept, goes first and costs no look at the disk.
    for (private_folder &entry : private_folders()) {
        if (entry.folder == folder)
            return &entry;
    }
    for (private_folder &entry : private_folders()) {
        if (same_folder(entry.folder, folder))
            return &entry;
    }
    if (!make)
        return nullptr;
    // While the file cannot be read, a folder may be private: it stays so until the designer says.
    private_folders().push_back({folder, private_store_problem().has_value(), {}});
    return &private_folders().back();
}

bool save_private_folders()
{
    if (private_store_problem())
        return false;
    std::vector<QJsonObject> folders;
    for (const private_folder &entry : private_folders()) {
        QJsonArray people;
        for (const invited_person &person : entry.people) {
            QJsonObject saved{{QStringLiteral("name"), person.name}, {QStringLiteral("key"), seal_for_user(person.key)}};
            if (person.last_visit)
                saved.insert(QStringLiteral("last_visit"), person.last_visit->toString(Qt::ISODate));
            people.append(saved);
        }
        folders.push_back(QJsonObject{{QStringLiteral("folder"), entry.folder}, {QStringLiteral("private"), entry.on},
                                      {QStringLiteral("people"), people}});
    }
    return !write_folder_records(folder_setting::invited, folders);
}
