// The store of every export's versions: what a version holds, a file that did not change kept
// once, a file written while it is copied never kept torn, the bound, and everything there again
// when the store is opened anew. Portable: it runs under Wine too.
#include "common/program_folder.h"
#include "common/version_store.h"
#include "support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <thread>

namespace fs = std::filesystem;

namespace {

class Versions : public ::testing::Test {
protected:
    std::string top = make_temp_dir();
    std::string site = top + "/原型 导出";
    fs::path database = path_from_utf8(top) / "plorin.review";
    fs::path objects = path_from_utf8(top) / VERSION_OBJECTS_FOLDER_NAME;
    std::unique_ptr<version_store> store;

    void SetUp() override
    {
        fs::create_directories(path_from_utf8(site + "/images"));
        write_file(site + "/start.html", "<html><body>首页 v1</body></html>");
        write_file(site + "/style.css", "body { color: red }");
        write_file(site + "/images/logo.svg", "<svg/>");
        open();
    }
    void TearDown() override
    {
        store.reset();
        fs::remove_all(top);
    }
    void open()
    {
        store.reset();
        auto opened = version_store::open(database, objects);
        ASSERT_TRUE(std::holds_alternative<std::unique_ptr<version_store>>(opened));
        store = std::move(std::get<std::unique_ptr<version_store>>(opened));
    }
    kept_outcome keep()
    {
        auto kept = store->keep_version("/site", path_from_utf8(site));
        EXPECT_TRUE(std::holds_alternative<kept_outcome>(kept)) << std::get<store_failure>(kept).text;
        return std::holds_alternative<kept_outcome>(kept) ? std::get<kept_outcome>(kept) : kept_outcome{};
    }
    std::vector<kept_file> files(std::int64_t version) { return std::get<std::vector<kept_file>>(store->files_of(version)); }
    std::string content(const kept_file &file) { return read_file(path_to_utf8(store->object_file(file.object))); }
    std::size_t objects_on_disk()
    {
        std::size_t count = 0;
        for (const auto &entry : fs::recursive_directory_iterator(objects))
            count += entry.is_regular_file() && !path_to_utf8(entry.path().filename()).starts_with("incoming-");
        return count;
    }
};

TEST_F(Versions, AFileThatDidNotChangeIsKeptOnce)
{
    const kept_outcome first = keep();
    ASSERT_EQ(first.is, kept_outcome::state::kept);
    ASSERT_EQ(files(first.id).size(), 3u);
    EXPECT_EQ(files(first.id)[0].path, "images/logo.svg");
    EXPECT_EQ(objects_on_disk(), 3u);
    EXPECT_EQ(keep().is, kept_outcome::state::unchanged) << "nothing changed, nothing new";

    write_file(site + "/start.html", "<html><body>首页 v2</body></html>");
    write_file(site + "/新页面.html", "<html><body>新的</body></html>");
    const kept_outcome second = keep();
    ASSERT_EQ(second.is, kept_outcome::state::kept);
    const std::vector<kept_file> now = files(second.id);
    ASSERT_EQ(now.size(), 4u);
    EXPECT_EQ(objects_on_disk(), 5u) << "the stylesheet and the logo are the same contents as before";
    for (const kept_file &file : now)
        EXPECT_EQ(content(file), read_file(site + "/" + file.path)) << file.path;
    EXPECT_EQ(files(first.id)[1].path, "start.html");
    EXPECT_EQ(content(files(first.id)[1]), "<html><body>首页 v1</body></html>") << "the first version is as it was";

    // Written again with the same bytes (an export rewrites everything): read again, kept once.
    write_file(site + "/style.css", "body { color: red }");
    EXPECT_EQ(keep().is, kept_outcome::state::unchanged);
    EXPECT_EQ(objects_on_disk(), 5u);
}

TEST_F(Versions, AFileWrittenWhileItIsCopiedIsNeverKeptTorn)
{
    const std::string a(2 << 20, 'a'), b(2 << 20, 'b');
    write_file(site + "/video.bin", a);
    std::atomic<bool> writing{true};
    std::thread writer([&] {
        for (int i = 0; i < 2000 && writing; ++i)
            write_file(site + "/video.bin", i % 2 ? a : b);
    });
    int kept = 0, unsettled = 0;
    for (int i = 0; i < 20; ++i) {
        const kept_outcome outcome = keep();
        kept += outcome.is == kept_outcome::state::kept;
        unsettled += outcome.is == kept_outcome::state::unsettled;
    }
    writing = false;
    writer.join();
    EXPECT_GT(kept + unsettled, 0);
    for (const kept_version &version : std::get<std::vector<kept_version>>(store->versions("/site")))
        for (const kept_file &file : files(version.id))
            if (file.path == "video.bin") {
                const std::string bytes = content(file);
                EXPECT_TRUE(bytes == a || bytes == b) << "a version kept a mix of two writes";
            }
}

TEST_F(Versions, TheOldestUnnamedGoFirstAndEverythingOutlivesARestart)
{
    std::vector<std::int64_t> ids;
    for (int i = 0; i < 4; ++i) {
        write_file(site + "/start.html", std::string(1000, char('a' + i)));
        ids.push_back(keep().id);
    }
    ASSERT_TRUE(std::get<bool>(store->name_version("/site", ids[0], "评审会版本")));
    EXPECT_FALSE(std::get<bool>(store->name_version("/other", ids[0], "x"))) << "a version of another folder";

    open(); // as the program starts again
    std::vector<kept_version> kept = std::get<std::vector<kept_version>>(store->versions("/site"));
    ASSERT_EQ(kept.size(), 4u);
    EXPECT_EQ(kept[0].name, "评审会版本");

    // Room for about two versions' pages: the oldest unnamed go, the named one and the newest stay.
    const std::uint64_t taken = std::get<std::uint64_t>(store->keep_within(2500, std::chrono::seconds(0)));
    kept = std::get<std::vector<kept_version>>(store->versions("/site"));
    std::set<std::int64_t> left;
    for (const kept_version &version : kept)
        left.insert(version.id);
    EXPECT_TRUE(left.count(ids[0])) << "named";
    EXPECT_TRUE(left.count(ids[3])) << "the newest";
    EXPECT_FALSE(left.count(ids[1])) << "the oldest unnamed";
    EXPECT_LE(taken, 2500u + 100u);
    EXPECT_EQ(objects_on_disk(), 4u) << "the contents of the dropped versions went with them";
    for (const kept_file &file : files(ids[3]))
        EXPECT_EQ(content(file), read_file(site + "/" + file.path));

    ASSERT_TRUE(std::get<bool>(store->remove_version("/site", ids[0])));
    EXPECT_EQ(std::get<std::vector<kept_version>>(store->versions("/site")).size(), left.size() - 1);
}

} // namespace
