#pragma once
// What a publish is given and what it gives back: where it goes, how far it got, and how it ended.
// Publishing's steps and its kinds of storage take these without taking publishing itself.
#include <QString>

#include <cstddef>
#include <cstdint>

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
