// What publishing reads from the team's storage and from the designer: a WebDAV server's words,
// an SFTP server's listing lines and an S3 target's endpoint (bucket by name or by path, and the region to sign for).
// Portable: under Wine the same readers run in the Windows build, where they also run on several
// threads that end together, as publishing's connections do.
#include "app/s3.h"
#include "app/sftp.h"
#include "app/publish.h"
#include "app/store_kinds.h"
#include "app/store_names.h"
#include "app/webdav.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

struct listing_case {
    const char *line;
    bool read;
    const char *name = "";
    bool folder = false;
    std::uint64_t size = 0;
    const char *link = "";
};

TEST(Publish, AnSftpListingLineIsReadAsTheServerWroteIt)
{
    const listing_case cases[] = {
        {"-rw-r--r--    1 designer designer    20480 Dec 17 06:53 图 3.png", true, "图 3.png", false, 20480},
        {"drwxr-xr-x    2 designer designer     4096 Dec 17 06:53 页面", true, "页面/", true, 4096},
        // A name that begins with a space keeps it; a line's carriage return does not stay.
        {"-rw-r--r--    1 u g 7 Jan  1  2026  lead space.html\r", true, " lead space.html", false, 7},
        {"-rw-r--r--    1 u g 12345678901 Dec 17 06:53 big.bin", true, "big.bin", false, 12345678901ULL},
        {"drwxr-xr-x    5 u g 4096 Dec 17 06:53 .", false},
        {"drwxr-xr-x    5 u g 4096 Dec 17 06:53 ..", false},
        // A link: its own name, and where it leads, for the publish to tell whether it is its own.
        {"lrwxrwxrwx    1 u g 20 Dec 17 06:53 首 页.html -> ../v1/首 页.html", true, "首 页.html", false, 20, "../v1/首 页.html"},
        {"lrwxrwxrwx    1 u g 9 Dec 17 06:53 no-arrow", false},
        {"-rw-r--r--    1 u g 1O Dec 17 06:53 size-not-a-number", false},
        {"-rw-r--r--    1 u g 10 Dec 17 06:53", false},
        {"", false},
    };
    for (const listing_case &c : cases) {
        const auto read = read_listing_line(QString::fromUtf8(c.line));
        ASSERT_EQ(read.has_value(), c.read) << c.line;
        if (!read)
            continue;
        EXPECT_EQ(read->first, QString::fromUtf8(c.name)) << c.line;
        EXPECT_EQ(read->second.folder, c.folder) << c.line;
        EXPECT_EQ(read->second.size, c.size) << c.line;
        EXPECT_EQ(read->second.link, QString::fromUtf8(c.link)) << c.line;
    }
}

TEST(Publish, EveryPartOfAPathIsANameAndOnlyAName)
{
    struct {
        const char *path;
        bool publishable;
    } const cases[] = {
        {"start.html", true},
        {"页面/首页 一.html", true},
        {".hidden/a b#c?d%2e%2e.html", true},
        {"...", true},
        {"..\\index.html", false},
        {"sub/..\\..\\other\\index.html", false},
        {"a\\b", false},
        {"..", false},
        {"a/../b", false},
        {"./a", false},
        {"a//b", false},
        {"", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(!unpublishable_path(QString::fromUtf8(c.path)).has_value(), c.publishable) << c.path;
    EXPECT_TRUE(unpublishable_path(QStringLiteral("..\\index.html"))->contains(QStringLiteral("“..\\index.html”")));
}

// An address is read by the table of the kinds of storage: each scheme to its kind, an unknown one
// refused by name, an address in clear said so.
TEST(Publish, AnAddressIsOfOneKindOfStorageOrRefusedByName)
{
    const struct {
        const char *address;
        const char *kind; // empty: refused
        const char *said;
        bool in_clear;
    } cases[] = {
        {"https://nas.example.com/dav/原型", "WebDAV", "", false},
        {"http://nas.example.com/dav", "WebDAV", "", true},
        {"sftp://设计@files.example.com/~/pub", "SFTP", "", false},
        {"s3://oss-cn-hangzhou.aliyuncs.com/bucket/原型", "S3", "", false},
        {"s3+http://127.0.0.1:9000/bucket", "S3", "", true},
        {"ftp://files.example.com/pub", "", "不能发布到 ftp:// 地址", false},
        {"webdav://nas.example.com", "", "不能发布到 webdav:// 地址", false},
        {"s3://endpoint-without-bucket", "", "S3 的地址是", false},
        {"nas.example.com/dav", "", "请填写", false},
        {"https://user:secret@nas.example.com/dav", "", "不能写密码", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.address);
        QString why;
        const std::optional<publish_target> read = read_publish_target(QString::fromUtf8(c.address), why);
        ASSERT_EQ(read.has_value(), c.kind[0] != 0) << why.toStdString();
        if (read) {
            EXPECT_EQ(read->kind->name.toStdString(), c.kind);
            EXPECT_EQ(password_in_clear(*read).has_value(), c.in_clear);
        } else {
            EXPECT_TRUE(why.contains(QString::fromUtf8(c.said))) << why.toStdString();
        }
    }
    EXPECT_EQ(store_kind_names(), QStringLiteral("WebDAV、SFTP 或 S3"));
}

TEST(Publish, AWebDavServersWordsAreItsPagesTitle)
{
    struct {
        long status;
        const char *page;
        const char *words;
    } const cases[] = {
        {401, "<html><head><TITLE>401 Unauthorized</TITLE></head><body>...</body></html>", "HTTP 401 Unauthorized"},
        {507, "<title> 磁盘 已满 </title>", "HTTP 507 磁盘 已满"},
        {404, "<html><body>no title</body></html>", "HTTP 404"},
        {500, "<title></title>", "HTTP 500"},
        {500, "<title>unclosed", "HTTP 500"},
        {500, "<title>a <b>bold</b> title</title>", "HTTP 500"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(server_words(c.status, QByteArray(c.page)), QString::fromUtf8(c.words)) << c.page;
    EXPECT_EQ(server_words(500, "<title>" + QByteArray(201, 'x') + "</title>"), QStringLiteral("HTTP 500"));
}

TEST(Publish, AnS3TargetIsAskedTheWayItsProviderServesBuckets)
{
    struct {
        const char *target;
        bool bucket_in_host;
        const char *region;
        const char *index_url;
    } const cases[] = {
        {"s3://oss-cn-hangzhou.aliyuncs.com/team/原型", true, "cn-hangzhou", "https://team.oss-cn-hangzhou.aliyuncs.com/%E5%8E%9F%E5%9E%8B/index.html"},
        {"s3://oss-cn-shanghai-internal.aliyuncs.com/team/p", true, "cn-shanghai", "https://team.oss-cn-shanghai-internal.aliyuncs.com/p/index.html"},
        {"s3://cos.ap-guangzhou.myqcloud.com/team-1250000000/p", true, "ap-guangzhou",
         "https://team-1250000000.cos.ap-guangzhou.myqcloud.com/p/index.html"},
        {"s3://s3.eu-west-1.amazonaws.com/team/p", true, "eu-west-1", "https://team.s3.eu-west-1.amazonaws.com/p/index.html"},
        {"s3://s3-us-west-2.amazonaws.com/team/p", true, "us-west-2", "https://team.s3-us-west-2.amazonaws.com/p/index.html"},
        {"s3://s3.cn-north-1.amazonaws.com.cn/team/p", true, "cn-north-1", "https://team.s3.cn-north-1.amazonaws.com.cn/p/index.html"},
        // MinIO, Ceph and look-alikes: by path, with the region they accept.
        {"s3+http://127.0.0.1:9000/team/p", false, "us-east-1", "http://127.0.0.1:9000/team/p/index.html"},
        {"s3://minio.example.cn/team/p", false, "us-east-1", "https://minio.example.cn/team/p/index.html"},
        {"s3://ossx.aliyuncs.com/team/p", false, "us-east-1", "https://ossx.aliyuncs.com/team/p/index.html"},
        {"s3://cos.a.b.myqcloud.com/team/p", false, "us-east-1", "https://cos.a.b.myqcloud.com/team/p/index.html"},
    };
    for (const auto &c : cases) {
        const auto place = read_s3_place(QString::fromUtf8(c.target));
        ASSERT_TRUE(place) << c.target;
        EXPECT_EQ(place->bucket_in_host, c.bucket_in_host) << c.target;
        EXPECT_EQ(place->region, QByteArray(c.region)) << c.target;
        EXPECT_EQ(place->url_of(place->prefix + QStringLiteral("/index.html")), QByteArray(c.index_url)) << c.target;
    }
}

// Publishing reads these on its connections' threads, which end together when a publish ends.
// In the Windows build, a reader that kept per-thread state of Qt's (its regular expressions)
// corrupted memory there, and the program crashed at random.
TEST(Publish, TheReadersRunOnThreadsThatEndTogether)
{
    for (int round = 0; round < 200; ++round) {
        std::vector<std::thread> threads;
        for (int n = 0; n < 4; ++n)
            threads.emplace_back([] {
                EXPECT_TRUE(read_listing_line(QStringLiteral("-rw-r--r-- 1 u g 5 Dec 17 06:53 a.html")));
                EXPECT_TRUE(read_s3_place(QStringLiteral("s3://oss-cn-hangzhou.aliyuncs.com/team/p")));
                EXPECT_EQ(server_words(401, "<title>401 Unauthorized</title>"), QStringLiteral("HTTP 401 Unauthorized"));
            });
        for (std::thread &thread : threads)
            thread.join();
    }
}

} // namespace
