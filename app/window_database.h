#pragma once
// The window's connection to the program database (plorin.review), the one the workers share: what
// the remarks, the versions and every folder's options and settings are read from and kept in.
#include "common/remark_store.h"

#include <QString>

#include <string>

// The program folder's database: "plorin.review" in the program folder, the one the workers use,
// unless a stand-in names another.
QString program_database_file();

// The window's connection to it, opened at first use and again after it failed or the file was
// replaced; or why it cannot be opened.
store_result<remark_store *> program_database();
// Runs `change` on it; the failure's words, or empty when done.
template <typename T, typename Change> QString changed_in_database(Change change);
// A folder as the database knows it, however its path is spelled.
std::string folder_key(const QString &folder);

// Why a failure of the database left something undone, in the window's words.
QString remark_store_failure_text(const store_failure &failure);

template <typename T, typename Change> QString changed_in_database(Change change)
{
    const store_result<remark_store *> opened = program_database();
    if (const store_failure *failure = std::get_if<store_failure>(&opened))
        return remark_store_failure_text(*failure);
    const store_result<T> result = change(*std::get<remark_store *>(opened));
    if (const store_failure *failure = std::get_if<store_failure>(&result))
        return remark_store_failure_text(*failure);
    return {};
}
