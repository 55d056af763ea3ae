#pragma once
// A folder published to the team's own storage as a complete, read-only copy: BASE/NAME/vN/…,
// byte for byte the folder's files. It is written first, then checked (every file there with its
// size), and only then do BASE/NAME/published.json and BASE/NAME/index.html (a small page that
// opens the newest version and lists the earlier ones) switch to it, each in one step: a viewer
// never meets a half-published version, and an interrupted publish leaves the one before it as it
// was; the next publish picks up what is already there. A file unchanged since the last publish is
// copied on the server rather than sent again, where the server can copy (WebDAV).
#include <QString>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

struct publish_target {
    enum class kind { webdav, sftp, s3 };
    kind is = kind::webdav;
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

// Reads "https://[user@]host/path", "http://…", "sftp://user@host/path" or an S3-compatible
// "s3://endpoint/bucket/path" ("s3+http://…" without TLS); nothing, with `why`, for anything else.
std::optional<publish_target> read_publish_target(const QString &text, QString &why);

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
