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
#include <QString>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

struct store_kind;

struct publish_target {
    // What kind of storage it is (app/store_kinds.h).
    const store_kind *kind = nullptr;
    QString base; // the address without a user, a password or a trailing slash
    QString user;
    // SFTP: the key file to log in with (its passphrase is the password), and the server's host
    // key as the designer confirmed it ("SHA256:…").
    QString key_file;
    QString host_key;
    // Where a browser opens the same folder ("https://proto.example.com/原型"), when it is not
    // the address written to: always for SFTP, and for WebDAV storage whose pages are served
    // elsewhere. Empty: the address written to.
    QString web_address;
};

// Reads a target's address, of one of the kinds of app/store_kinds.h ("https://[user@]host/path",
// "sftp://user@host/path", "s3://endpoint/bucket/path"…); nothing, with `why`, for anything else.
std::optional<publish_target> read_publish_target(const QString &text, QString &why);
// The beginnings of the addresses publishing takes ("https://、http://、sftp://…").
QString address_beginnings();
// A target whose password would cross the network in clear (http): what to tell the designer.
std::optional<QString> password_in_clear(const publish_target &target);

struct publish_progress {
    std::size_t files_done = 0, files_total = 0;
    std::uint64_t bytes_done = 0, bytes_total = 0;
};

struct publish_outcome {
    bool ok = false;
    int version = 0;         // N of vN
    QString address;         // BASE/NAME/, where colleagues open it
    QString entry;           // the version's own page below it ("vN/start.html")
    QString failure;         // in Chinese, the server's own words in brackets
    // SFTP: the host key the server showed when it was not the one confirmed (or none was yet),
    // for the designer to confirm.
    QString host_key_to_confirm;
    std::size_t files_sent = 0, files_copied = 0, files_kept = 0;
    std::uint64_t bytes_sent = 0;
};

publish_outcome publish_folder(const std::filesystem::path &folder, const publish_target &target, const QString &password,
                               const std::function<void(const publish_progress &)> &progress, std::atomic<bool> *cancel = nullptr);
