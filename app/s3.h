#pragma once
// The team's storage as an S3-compatible object store (Aliyun OSS, Tencent COS, MinIO, Ceph's
// gateway), through libcurl with AWS Signature Version 4. Objects have no folders: a folder is a
// prefix of keys, made by the files in it. A PUT replaces an object whole, so small files switch
// in one step; an unchanged file is copied on the server (CopyObject), never sent again; each
// object carries its content type, for the storage to serve pages as pages.
#include "app/remote_store.h"

#include <memory>
#include <optional>

// Where an "s3://ENDPOINT/BUCKET/PREFIX" (HTTPS) or "s3+http://ENDPOINT/BUCKET/PREFIX" target
// points. The providers that serve buckets by name only as subdomains (Aliyun, Tencent, Amazon)
// are asked that way; the others by path (MinIO, Ceph). Their region comes from the endpoint's
// name, "us-east-1" for the others.
struct s3_place {
    QByteArray scheme; // "https" or "http"
    QByteArray host;   // with its port, if any
    QString bucket;
    QString prefix; // no "/" at either end; may be empty
    bool bucket_in_host = false;
    QByteArray region;
    // The object's address: https://BUCKET.HOST/KEY or https://HOST/BUCKET/KEY.
    QByteArray url_of(const QString &key) const;
};
std::optional<s3_place> read_s3_place(const QString &target);

class s3_store : public remote_store {
public:
    // `access_key` and `secret` as the provider gives them (AccessKey ID and Secret).
    s3_store(s3_place place, QString access_key, QString secret);
    ~s3_store() override;
    s3_store(const s3_store &) = delete;
    s3_store &operator=(const s3_store &) = delete;

    store_answer make_folder(const QString &path) override;
    store_answer read_small(const QString &path, QByteArray &bytes) override;
    store_answer write_whole(const QString &path, const QByteArray &bytes) override;
    store_answer send_file(const std::filesystem::path &file, const QString &path, const std::function<void(std::uint64_t)> &sent) override;
    store_answer copy_file(const QString &from, const QString &to) override;
    store_answer copy_folder(const QString &from, const QString &to) override;
    store_answer remove(const QString &path, bool folder) override;
    store_answer members(const QString &path, std::map<QString, store_member> &found) override;

private:
    struct handle;
    std::unique_ptr<handle> curl_;
};
