/*
 * Keeps the window's one connection to the program database and puts its failures into words.
 * program_database() hands out the open store while its path is unchanged and the file still in
 * place, and opens it anew otherwise. The pointer belongs to the connection, so callers ask each
 * time and do not keep it.
 */
#include "app/window_database.h"

#include "app/window_seam.h"
#include "common/program_folder.h"

#include <QDir>

#include <memory>

namespace {

// Opened at first use, and again after a failure to open or when the file was replaced.
struct database_connection {
    std::unique_ptr<remark_store> store;
    QString path;
};

database_connection &connection()
{
    static database_connection state;
    return state;
}

} // namespace

store_result<remark_store *> program_database()
{
    const QString file = program_database_file();
    database_connection &open = connection();
    if (open.store && open.path == file && open.store->still_at_its_path())
        return open.store.get();
    // The old store is closed before the new one opens. If opening fails the store stays empty, so
    // the next call tries again.
    open.store.reset();
    store_result<std::unique_ptr<remark_store>> opened = remark_store::open(path_from_utf8(file.toStdString()));
    if (const store_failure *failure = std::get_if<store_failure>(&opened))
        return *failure;
    open.store = std::move(std::get<std::unique_ptr<remark_store>>(opened));
    open.path = file;
    return open.store.get();
}

std::string folder_key(const QString &folder)
{
    return remark_folder_key(path_from_utf8(folder.toStdString()));
}

QString program_database_file()
{
    if (!seam().files.database.isEmpty())
        return seam().files.database;
    return QDir(QString::fromStdString(program_folder())).filePath(QString::fromLatin1(REMARK_STORE_FILE_NAME));
}

QString remark_store_failure_text(const store_failure &failure)
{
    // There is no default label, so a compiler can point out a kind added later without words
    // here.
    switch (failure.is) {
    case store_failure::kind::busy: return QStringLiteral("批注文件正被占用，请稍后再试");
    case store_failure::kind::full: return QStringLiteral("磁盘已满，批注未保存");
    case store_failure::kind::not_a_database:
        return QStringLiteral("批注文件 %1 已损坏或不是批注文件").arg(QString::fromLatin1(REMARK_STORE_FILE_NAME));
    case store_failure::kind::unwritable:
        // Both texts go into one arg() call, so a "%1" inside the failure's text is not taken for
        // a placeholder.
        return QStringLiteral("无法读写批注文件 %1（%2）").arg(QString::fromLatin1(REMARK_STORE_FILE_NAME), QString::fromStdString(failure.text));
    case store_failure::kind::too_many: return QStringLiteral("批注已达上限");
    case store_failure::kind::newer: return QStringLiteral("批注文件来自更新版本的程序，请使用新版本打开");
    case store_failure::kind::other: break;
    }
    return QStringLiteral("批注出错：") + QString::fromStdString(failure.text);
}
