#pragma once
// Review remarks as the designer meets them in the window: whether a folder's servers collect
// them, how many are open, and the designer's own changes (a reply, resolving, deleting), which
// go to the remark database the workers share (common/remark_store.h) and then to the open pages.
#include "app/window_database.h"
#include "common/remark_store.h"

#include <set>

#include <QProcess>
#include <QString>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

// The open remarks of the row's folder; nothing when the database cannot be read.
std::optional<long long> open_remark_count(std::size_t position);
// From now on, as a worker says its pages' remarks changed: the other servers of its folder tell
// their pages, the counts are read again, and then the rows hear of it. Once, as servers start.
void hear_remarks_changing();

// The row's folder's remarks, open ones first, newest first within each; the failure's words when
// the database cannot be read.
struct folder_remarks {
    std::vector<remark> remarks;
    // Those whose widget changed since, as a person would see it.
    std::set<std::int64_t> old;
    QString failure;
};
folder_remarks remarks_of_row(std::size_t position);
// The same for a folder, read off the window's thread; `done` runs on the window's thread after,
// unless `context` is gone by then.
void read_remarks_later(const QString &folder, QObject *context, std::function<void(folder_remarks)> done);

// The designer's changes; each says why when it failed (empty: done), and the pages hear of it.
QString reply_as_designer(std::size_t position, std::int64_t remark_id, const QString &text);
QString set_remark_state(std::size_t position, std::int64_t remark_id, remark_state state);
// Deletes them all, and the open pages hear of it once.
QString delete_remarks(std::size_t position, const std::set<std::int64_t> &remark_ids);

// The page of a remark in the browser, at its pin: the server's address, the page, a designer's
// key on a private server (unless it goes to others: `designers` false), and what the page's
// script opens the pin by.
QString remark_link(std::size_t position, const remark &r, bool designers = true);
