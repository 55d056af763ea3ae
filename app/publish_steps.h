#pragma once
// The steps of one publish (app/publish.h), each on the storage through its remote_store: what
// was published before, the new version's folder prepared (the version before copied on the
// server where it can be), what is missing sent or copied on several connections at once, the
// version checked file by file, and the switch to it. Each step says why it failed in the
// publish's outcome and returns false.
#include "app/publish_target.h"
#include "app/publish_record.h"
#include "app/remote_store.h"

#include <QJsonArray>
#include <QString>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

struct local_file {
    QString path; // below the folder, "/" between its parts
    std::filesystem::path file;
    std::uint64_t size = 0;
    QString sha256;
};

// The folder's files, each hashed; nothing, with `why`, when one cannot be read or named there.
std::optional<std::vector<local_file>> local_files_of(const std::filesystem::path &folder, QString &why);

// Where colleagues open the folder NAME below the target.
QString published_address(const publish_target &target, const QString &name);

// One publish under way.
struct publish_run {
    publish_run(const publish_target &target, const QString &password, std::atomic<bool> *cancel,
                const std::function<void(const publish_progress &)> &progress, const QString &name, publish_outcome &outcome);

    const publish_target &target;
    QString password;
    std::atomic<bool> *cancel;
    const std::function<void(const publish_progress &)> &progress;
    QString name;
    QString base; // "NAME/"
    publish_outcome &outcome;
    std::unique_ptr<remote_store> store;
    publish_progress shown;
    // The version being written ("NAME/vN/"), the one before ("NAME/vN-1/"), its folders, and
    // what was already there when the publish began.
    QString version_base, previous_base;
    std::set<QString> folders;
    std::map<QString, store_member> there;
    // What is missing: each file, and whether it did not change since the version before (copied
    // on the server, or linked to where its bytes are, where the storage can).
    struct file_to_do {
        const local_file *file;
        bool unchanged;
        // The version whose folder holds its bytes, when unchanged.
        int held_in = 0;
    };
    std::vector<file_to_do> to_do;
    // The new version's files that are links, and the version each leads to (the list of versions
    // says it, for the next publish to link to the bytes, never to another link).
    std::map<QString, int> linked;

    // The outcome, with why the publish failed (the server's words in brackets).
    publish_outcome &failed(const store_answer &answer, bool making_base = false);
    // Another connection to the same storage.
    std::unique_ptr<remote_store> another_store() const;
    bool cancelled() const { return cancel && cancel->load(); }
};

// What was published before: the list of versions, the newest's number and files.
struct published_state {
    QJsonArray versions;
    int newest = 0;
    struct file {
        QString sha256;
        std::uint64_t size = 0;
        // The version whose folder holds its bytes (0: the newest, as lists written before said).
        int held_in = 0;
    };
    std::map<QString, file> files;
};

std::optional<published_state> read_published(publish_run &run);
bool prepare_version(publish_run &run, const published_state &before, const std::vector<local_file> &files, publish_record &record);
bool send_what_is_missing(publish_run &run, const published_state &before, const std::vector<local_file> &files, publish_record &record);
bool check_version(publish_run &run, const std::vector<local_file> &files);

// What a link at PATH in the version's folder holds to lead to the same path in version `held_in`.
QString link_to_version(const QString &path, int held_in);
bool switch_to_version(publish_run &run, const published_state &before, const std::vector<local_file> &files);
