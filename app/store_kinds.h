#pragma once
// The kinds of the team's storage that publishing speaks, in one table: the schemes of a target's
// address that name each, how a store of it is opened, what the designer and the terminal read of
// it, and whether it is an object store (which serves no folder's index page by itself, so that a
// published link names the page). The address reader, the store's opening, the published link,
// the dialog and --help all read this table; a scheme it does not have is refused by name.
#include "app/remote_store.h"

#include <QString>
#include <QStringList>

#include <memory>
#include <vector>

struct publish_target;

struct store_kind {
    QString name;        // "WebDAV"
    QStringList schemes; // "https", "http"
    QString example;     // an address as the designer writes one
    QString usage;       // what --help says of it
    bool object_store = false;
    // Requests under way at once while a version is written and checked: enough to hide round
    // trips, few enough for a small NAS. An SSH server takes ten logins at once by default
    // (OpenSSH's MaxStartups), and each link costs it a round trip; an object store copies on the
    // server, each copy costing it a moment, far within what providers take.
    std::size_t connections = 4;
    // Whether the whole address is one of this kind (beyond its scheme); nullptr: any is.
    bool (*takes)(const QString &address) = nullptr;
    // Where a browser opens what is below the target, when not at the target's address itself
    // (an object store's bucket by its web address); nullptr: at the target's address.
    QString (*browsed_at)(const publish_target &target) = nullptr;
    std::unique_ptr<remote_store> (*open)(const publish_target &target, const QString &secret) = nullptr;
};

const std::vector<store_kind> &store_kinds();

// The kind of storage whose scheme `scheme` is; nothing for a scheme publishing does not speak.
const store_kind *store_kind_of(const QString &scheme);

// Every kind's name ("WebDAV、SFTP 或 S3"), for what the window says.
QString store_kind_names();
