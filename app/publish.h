#pragma once
// A folder published to the team's own storage as a complete, read-only copy: BASE/NAME/vN/…,
// byte for byte the folder's files. It is written first, then checked (every file there with its
// size), and only then do BASE/NAME/published.json and BASE/NAME/index.html (a small page that
// opens the newest version and lists the earlier ones) switch to it, each in one step: a viewer
// never meets a half-published version, and an interrupted publish leaves the one before it as it
// was; the next publish picks up what is already there. A file unchanged since the last publish is
// copied on the server rather than sent again, where the server can copy (WebDAV, S3); a publish
// cut off is picked up, trusting of what is there only what it can tell is whole
// (app/publish_record.h).
#include "app/publish_target.h"

#include <QString>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

// Reads a target's address, of one of the kinds of app/store_kinds.h ("https://[user@]host/path",
// "sftp://user@host/path", "s3://endpoint/bucket/path"…); nothing, with `why`, for anything else.
std::optional<publish_target> read_publish_target(const QString &text, QString &why);
// The beginnings of the addresses publishing takes ("https://、http://、sftp://…").
QString address_beginnings();
// A target whose password would cross the network in clear (http): what to tell the designer.
std::optional<QString> password_in_clear(const publish_target &target);

publish_outcome publish_folder(const std::filesystem::path &folder, const publish_target &target, const QString &password,
                               const std::function<void(const publish_progress &)> &progress, std::atomic<bool> *cancel = nullptr);
