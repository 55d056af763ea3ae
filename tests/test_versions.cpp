// The store of every export's versions: what a version holds, a file that did not change kept
// once, a file written while it is copied never kept torn, the bound, and everything there again
// when the store is opened anew. Portable: it runs under Wine too.
#include "common/program_folder.h"
#include "common/text_encoding.h"
#include "common/version_changes.h"
#include "common/remark_store.h"
#include "common/version_store.h"
#include "support.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <filesystem>
#include <functional>
#include <set>
#include <thread>

namespace fs = std::filesystem;

namespace {

// Each test gets a temp folder of its own holding an exported site, a database and an object
// folder side by side. A test edits the site with write_file, calls keep() to take a version, and
// then reads versions back through files() and content(). GoogleTest builds a new fixture object
// for each test, so nothing carries over from one test to the next.
class Versions : public ::testing::Test {
protected:
    // Has to stay the first member: site, database and objects are computed from it, and members
    // are initialised in the order they are declared.
    std::string top = make_temp_dir();
    std::string site = top + "/原型 导出";
    fs::path database = path_from_utf8(top) / "plorin.review";
    fs::path objects = path_from_utf8(top) / VERSION_OBJECTS_FOLDER_NAME;
    std::unique_ptr<version_store> store;

    void SetUp() override
    {
        // Makes the site folder and its subfolder in one call. The three files written next are
        // the baseline the tests count from: three paths, three different contents.
        fs::create_directories(path_from_utf8(site + "/images"));
        write_file(site + "/start.html", "<html><body>首页 v1</body></html>");
        write_file(site + "/style.css", "body { color: red }");
        write_file(site + "/images/logo.svg", "<svg/>");
        open();
    }
    void TearDown() override
    {
        // The store goes first, so that its database is closed before the folder is deleted;
        // Windows refuses to delete a file that is still open.
        store.reset();
        fs::remove_all(top);
    }
    void open()
    {
        // Closes the previous store before the same database is opened again, which is what lets a
        // test call open() to act out a restart. If opening fails, ASSERT returns from open()
        // alone and store stays null.
        store.reset();
        auto opened = version_store::open(database, objects);
        ASSERT_TRUE(std::holds_alternative<std::unique_ptr<version_store>>(opened));
        store = std::move(std::get<std::unique_ptr<version_store>>(opened));
    }
    kept_outcome keep()
    {
        // The version is filed under the key "/site", while the files are read from the real temp
        // folder. The std::get in the message would throw on a success, but GoogleTest evaluates a
        // streamed message only when the expectation fails. After a failure the caller gets a
        // default kept_outcome and goes on.
        auto kept = store->keep_version("/site", path_from_utf8(site));
        EXPECT_TRUE(std::holds_alternative<kept_outcome>(kept)) << std::get<store_failure>(kept).text;
        return std::holds_alternative<kept_outcome>(kept) ? std::get<kept_outcome>(kept) : kept_outcome{};
    }
    // std::get throws when the store answers with a failure, and GoogleTest reports the exception
    // as a failed test, so callers need no check of their own.
    std::vector<kept_file> files(std::int64_t version) { return std::get<std::vector<kept_file>>(store->files_of(version)); }
    std::string content(const kept_file &file) { return read_file(path_to_utf8(store->object_file(file.object))); }
    std::size_t objects_on_disk()
    {
        std::size_t count = 0;
        // Directories are not counted, nor are copies still under their "incoming-" name, so the
        // number is that of finished contents. The bool adds 0 or 1.
        for (const auto &entry : fs::recursive_directory_iterator(objects))
            count += entry.is_regular_file() && !path_to_utf8(entry.path().filename()).starts_with("incoming-");
        return count;
    }
};

TEST_F(Versions, AFileThatDidNotChangeIsKeptOnce)
{
    // Three files with three different contents make three objects. The list comes sorted by path,
    // so images/logo.svg is at index 0 and start.html at index 1, which the checks by index
    // further down rely on.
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
    // Three contents from the first version, plus the changed start.html and the new page, make
    // five, although the two versions name 3 + 4 = 7 files between them.
    EXPECT_EQ(objects_on_disk(), 5u) << "the stylesheet and the logo are the same contents as before";
    // Each path is read back through its object and compared with the file in the site, so a right
    // path joined to the wrong content would show.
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
    // Two contents of 2 MiB, each one letter repeated, so a copy that caught parts of both writes
    // equals neither.
    const std::string a(2 << 20, 'a'), b(2 << 20, 'b');
    write_file(site + "/video.bin", a);
    // Shared between the two threads, hence atomic: the test thread clears it and the writer looks
    // at it before each write.
    std::atomic<bool> writing{true};
    std::thread writer([&] {
        // Even rounds write b and odd rounds a. The first write therefore already differs from the
        // a that stands there. The count bounds the thread even if the flag were not cleared.
        for (int i = 0; i < 2000 && writing; ++i)
            write_file(site + "/video.bin", i % 2 ? a : b);
    });
    int kept = 0, unsettled = 0;
    for (int i = 0; i < 20; ++i) {
        // A keeping that races with the writer may end as kept, unchanged or unsettled; the last
        // two leave no new version. Unchanged is counted in neither sum.
        const kept_outcome outcome = keep();
        kept += outcome.is == kept_outcome::state::kept;
        unsettled += outcome.is == kept_outcome::state::unsettled;
    }
    // Cleared before join(), or the test would wait for whatever is left of the 2000 writes.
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
        // Four versions that differ in one file of 1000 bytes, filled with a, b, c and d.
        // Stylesheet and logo are shared, so the four versions need 4 + 2 = 6 contents.
        write_file(site + "/start.html", std::string(1000, char('a' + i)));
        ids.push_back(keep().id);
    }
    ASSERT_TRUE(std::get<bool>(store->name_version("/site", ids[0], "评审会版本")));
    // A version id counts only together with its folder: the id exists, yet under another folder
    // the answer is false, not a failure.
    EXPECT_FALSE(std::get<bool>(store->name_version("/other", ids[0], "x"))) << "a version of another folder";

    open(); // as the program starts again
    std::vector<kept_version> kept = std::get<std::vector<kept_version>>(store->versions("/site"));
    ASSERT_EQ(kept.size(), 4u);
    EXPECT_EQ(kept[0].name, "评审会版本");

    // Room for about two versions' pages: the oldest unnamed go, the named one and the newest stay.
    const std::uint64_t taken = std::get<std::uint64_t>(store->keep_within(2500, std::chrono::seconds(0)));
    // Worked through: four pages of 1000 bytes plus 19 for the stylesheet and 6 for the logo are
    // 4025. Dropping the second version leaves 3025, still over 2500; dropping the third leaves
    // 2025, which fits. The first stays for its name and the fourth as the newest.
    kept = std::get<std::vector<kept_version>>(store->versions("/site"));
    std::set<std::int64_t> left;
    for (const kept_version &version : kept)
        left.insert(version.id);
    EXPECT_TRUE(left.count(ids[0])) << "named";
    EXPECT_TRUE(left.count(ids[3])) << "the newest";
    EXPECT_FALSE(left.count(ids[1])) << "the oldest unnamed";
    EXPECT_LE(taken, 2500u + 100u);
    // This also settles the third version, which is not checked by id: two pages, the stylesheet
    // and the logo are four contents, and a third page would make five.
    EXPECT_EQ(objects_on_disk(), 4u) << "the contents of the dropped versions went with them";
    for (const kept_file &file : files(ids[3]))
        EXPECT_EQ(content(file), read_file(site + "/" + file.path));

    // A name keeps a version from the clean-up, not from being removed on request.
    ASSERT_TRUE(std::get<bool>(store->remove_version("/site", ids[0])));
    EXPECT_EQ(std::get<std::vector<kept_version>>(store->versions("/site")).size(), left.size() - 1);
}

// A version keeps only what differs from the one before; any version removed, the others are each
// as they were, file for file.
TEST_F(Versions, AVersionRemovedLeavesEveryOtherWhole)
{
    // Applies one change to the site and takes a version of the result. EXPECT is used since
    // ASSERT needs a function returning void, and this lambda returns the id.
    const auto step = [&](const std::function<void()> &change) {
        change();
        const kept_outcome kept = keep();
        EXPECT_EQ(kept.is, kept_outcome::state::kept);
        return kept.id;
    };
    std::vector<std::int64_t> ids;
    // The first step changes nothing and keeps the folder as SetUp wrote it. The later ones change
    // a file, delete one, bring it back with other contents next to a second change, and change a
    // third file.
    ids.push_back(step([] {}));
    ids.push_back(step([&] { write_file(site + "/start.html", "v2"); }));
    ids.push_back(step([&] { fs::remove(path_from_utf8(site + "/style.css")); }));
    ids.push_back(step([&] { write_file(site + "/style.css", "back again"); write_file(site + "/start.html", "v4"); }));
    ids.push_back(step([&] { write_file(site + "/images/logo.svg", "<svg>5</svg>"); }));
    // What each version held, as pairs of path and content, read before anything is removed. The
    // comparison below includes the order of the files.
    std::map<std::int64_t, std::vector<std::pair<std::string, std::string>>> whole;
    for (std::int64_t id : ids)
        for (const kept_file &file : files(id))
            whole[id].emplace_back(file.path, content(file));
    ASSERT_EQ(whole[ids[2]].size(), 2u) << "the stylesheet gone in the third";

    // By index: one from the middle, then the oldest, then the newest, so a removed version has
    // neighbours on both sides, only a later one, or only an earlier one. The second and fourth
    // versions are left at the end.
    for (const std::size_t gone : {std::size_t(2), std::size_t(0), std::size_t(4)}) {
        SCOPED_TRACE(gone);
        ASSERT_TRUE(std::get<bool>(store->remove_version("/site", ids[gone])));
        // The removed id leaves the expectations too, so the loop asks only for versions that
        // should still exist.
        whole.erase(ids[gone]);
        for (const auto &[id, expected] : whole) {
            std::vector<std::pair<std::string, std::string>> now;
            for (const kept_file &file : files(id))
                now.emplace_back(file.path, content(file));
            EXPECT_EQ(now, expected) << "version " << id;
        }
    }
}

// A content a keeping reuses is young again, so that a clean-up does not take it away under the
// version; contents no version names, and copies left half made, go; the bound is what the disk
// holds, theirs included.
TEST_F(Versions, TheCleanUpTakesWhatNoVersionNamesAndNothingAVersionNeeds)
{
    const kept_outcome first = keep();
    ASSERT_EQ(first.is, kept_outcome::state::kept);
    const std::vector<kept_file> kept = files(first.id);
    // The contents look old, as from a run long ago, and no version names them for a moment.
    const auto long_ago = fs::file_time_type::clock::now() - std::chrono::hours(3);
    // Dated three hours back, the contents are old enough to be swept, unless the keeping below
    // makes them young again.
    for (const kept_file &file : kept)
        fs::last_write_time(store->object_file(file.object), long_ago);
    ASSERT_TRUE(std::get<bool>(store->remove_version("/site", first.id)));
    // The files have not changed, but no version is left to compare with, so this is a new version
    // built on contents already on disk.
    const kept_outcome again = keep();
    ASSERT_EQ(again.is, kept_outcome::state::kept);
    // A bound of 1 GiB is far above what is stored, so nothing has to go for lack of room;
    // whatever disappears here was swept.
    store->keep_within(1 << 30);
    for (const kept_file &file : files(again.id))
        EXPECT_EQ(content(file), read_file(site + "/" + file.path)) << file.path << " swept from under its version";

    // What no version names, and a copy a process ended in the middle of: counted, then gone.
    fs::create_directories(objects / "ab");
    write_file(path_to_utf8(objects / "ab" / std::string(62, 'c')), std::string(4000, 'x'));
    write_file(path_to_utf8(objects / "incoming-left"), std::string(4000, 'y'));
    fs::last_write_time(objects / "ab" / std::string(62, 'c'), long_ago);
    fs::last_write_time(objects / "incoming-left", long_ago);
    // The two strays weigh 4000 bytes each and the three real files 60 together. A total under
    // 1000 therefore proves both strays gone, although only the incoming one is looked for by
    // name.
    const std::uint64_t taken = std::get<std::uint64_t>(store->keep_within(1 << 30));
    EXPECT_LT(taken, 1000u) << "what no version names is swept";
    EXPECT_FALSE(fs::exists(objects / "incoming-left"));
}

// A database of the program before (every version with all its files): read once into versions
// that keep only what differs, each version as it was, ids never given again.
TEST_F(Versions, VersionsKeptByTheProgramBeforeAreReadAsTheyWere)
{
    // SetUp has already made a database of the present kind. It is closed and deleted so that a
    // hand-made one can take its place.
    store.reset();
    fs::remove(database);
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(path_to_utf8(database).c_str(), &db), SQLITE_OK);
    // Tables and rows of schema version 3, where version_files lists all files of each version.
    // Versions 1, 3 and 4 belong to /site and 2 to /other, so the reading has to compare each
    // version with the one before it in its own folder, not with the previous id.
    const char *older =
        "CREATE TABLE folders(folder TEXT PRIMARY KEY, collects INTEGER NOT NULL DEFAULT 0, keeps_versions INTEGER);"
        "CREATE TABLE remarks(id INTEGER PRIMARY KEY, folder TEXT NOT NULL, page TEXT NOT NULL, anchor TEXT NOT NULL,"
        " author TEXT NOT NULL, author_kind INTEGER NOT NULL, body TEXT NOT NULL, state INTEGER NOT NULL DEFAULT 0,"
        " created INTEGER NOT NULL, version INTEGER NOT NULL, page_changed INTEGER NOT NULL DEFAULT 0,"
        " shell TEXT NOT NULL DEFAULT '', loads TEXT NOT NULL DEFAULT '');"
        "CREATE TABLE replies(id INTEGER PRIMARY KEY, remark INTEGER NOT NULL REFERENCES remarks(id) ON DELETE CASCADE,"
        " author TEXT NOT NULL, author_kind INTEGER NOT NULL, body TEXT NOT NULL, created INTEGER NOT NULL);"
        "CREATE TABLE versions(id INTEGER PRIMARY KEY, folder TEXT NOT NULL, created INTEGER NOT NULL, name TEXT NOT NULL DEFAULT '');"
        "CREATE TABLE version_files(version INTEGER NOT NULL REFERENCES versions(id) ON DELETE CASCADE, path TEXT NOT NULL,"
        " object TEXT NOT NULL, size INTEGER NOT NULL, modified INTEGER NOT NULL, PRIMARY KEY(version, path));"
        "INSERT INTO versions VALUES(1, '/site', 1000, ''), (2, '/other', 1500, ''), (3, '/site', 2000, '评审'), (4, '/site', 3000, '');"
        "INSERT INTO version_files VALUES(1, 'a.html', 'a1', 2, 0), (1, 'b.css', 'b1', 2, 0), (1, 'c.png', 'c1', 2, 0),"
        " (2, 'a.html', 'x1', 2, 0),"
        " (3, 'a.html', 'a2', 2, 0), (3, 'b.css', 'b1', 2, 0),"
        " (4, 'a.html', 'a2', 2, 0), (4, 'b.css', 'b1', 2, 0), (4, 'c.png', 'c2', 2, 0);"
        "INSERT INTO folders VALUES('/site', 1, NULL), ('/other', 0, 1);"
        "PRAGMA user_version = 3;";
    ASSERT_EQ(sqlite3_exec(db, older, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    // Closed before open(), so that the store finds the finished file with no other connection on
    // it.
    sqlite3_close(db);
    open();
    // Flattens a version to "path=object " entries. Objects such as a1 are just names here with no
    // content on disk, so names are compared and content() is not used.
    const auto listed = [&](std::int64_t id) {
        std::string text;
        for (const kept_file &file : files(id))
            text += file.path + "=" + file.object + " ";
        return text;
    };
    EXPECT_EQ(listed(1), "a.html=a1 b.css=b1 c.png=c1 ");
    EXPECT_EQ(listed(2), "a.html=x1 ");
    EXPECT_EQ(listed(3), "a.html=a2 b.css=b1 ") << "c.png gone in the third";
    // c.png is back after being gone in version 3, and with another object than in version 1: c2
    // must not turn into c1 or be left out.
    EXPECT_EQ(listed(4), "a.html=a2 b.css=b1 c.png=c2 ");
    // The list for /site holds versions 1, 3 and 4, so index 1 is version 3, the one with a name.
    EXPECT_EQ(std::get<std::vector<kept_version>>(store->versions("/site"))[1].name, "评审");
    ASSERT_TRUE(std::get<bool>(store->remove_version("/site", 4)));
    write_file(site + "/start.html", "new");
    // With 4 removed the highest id left is 3, and a plain SQLite integer key would hand out 4
    // again. Whoever noted the old id would then reach another version.
    EXPECT_GT(keep().id, 4) << "an id is never given twice";
    // The folders' choices come along; one not made stays not made.
    auto remarks = remark_store::open(database);
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<remark_store>>(remarks));
    // Three answers are possible: true, false, or no value where the designer has not chosen. The
    // NULL in the folders row of /site has to come out as no value, not as false.
    const auto option = [&](const char *folder, const char *name) {
        return std::get<std::optional<bool>>(std::get<std::unique_ptr<remark_store>>(remarks)->folder_option(folder, name));
    };
    EXPECT_EQ(option("/site", "collect_remarks"), true);
    EXPECT_EQ(option("/site", "keep_versions"), std::nullopt);
    EXPECT_EQ(option("/other", "collect_remarks"), false);
    EXPECT_EQ(option("/other", "keep_versions"), true);
}

} // namespace

namespace {

// Two servers of one folder (two ports) both keep each export as it settles: one export is one
// version whichever of them gets there first.
TEST_F(Versions, TwoServersOfOneFolderKeepOneExportOnce)
{
    auto opened = version_store::open(database, objects);
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<version_store>>(opened));
    std::unique_ptr<version_store> other = std::move(std::get<std::unique_ptr<version_store>>(opened));
    // One version before the race begins, which is the 1 in the sum at the end.
    ASSERT_EQ(keep().is, kept_outcome::state::kept);
    constexpr int EXPORTS = 8;
    for (int n = 0; n < EXPORTS; ++n) {
        write_file(site + "/start.html", "<html><body>首页 " + std::to_string(n) + "</body></html>");
        // The second store works in its own thread while keep() runs here. Either may win, so both
        // outcomes are ignored and only the number of versions is judged.
        std::thread second([&] { (void)other->keep_version("/site", path_from_utf8(site)); });
        keep();
        // Joined before the next round rewrites start.html, so no keeping of this export is still
        // reading when the next one is written.
        second.join();
    }
    // One from before the loop and one for each of the eight exports make nine. An export kept by
    // both stores would raise the number, and one lost to the race would lower it.
    EXPECT_EQ(std::get<std::vector<kept_version>>(store->versions("/site")).size(), std::size_t(1 + EXPORTS));
}

} // namespace

// What a page names, read from its HTML or a stylesheet: paths from the export's root, decoded,
// what leaves the server left out; the title as a reader sees it.
TEST(VersionChanges, WhatAPageNamesIsReadAsTheBrowserResolvesIt)
{
    // The path is where the page stands, from which relative names are resolved:
    // "../css/a.css?v=2" in /页面/a.html becomes /css/a.css, with the query cut off. Too many ".."
    // stop at the root, and data-src is not read as a reference.
    const struct {
        const char *path;
        const char *content;
        std::vector<std::string> names;
        const char *title;
    } cases[] = {
        {"/页面/a.html", "<link rel=stylesheet href='../css/a.css?v=2'><img src=\"img/%E5%9B%BE.png#x\">", {"/css/a.css", "/页面/img/图.png"}, ""},
        {"/a.html", "<script src=/js/app.js></script><a href=\"http://elsewhere/x.html\">x</a><a href=\"#top\">t</a>", {"/js/app.js"}, ""},
        {"/a.html", "<img srcset=\"s.png 1x, big.png 2x\"><video poster=p.jpg></video><a href=\"mailto:a@b\">m</a>", {"/big.png", "/p.jpg", "/s.png"}, ""},
        {"/a.html", "<div style=\"background:url('bg.png')\"></div><a href=\"//cdn.example/x.js\">", {"/bg.png"}, ""},
        {"/a/b.html", "<a href=\"../../../up.html\">", {"/up.html"}, ""},
        {"/a.html", "<title>\n 订单 &amp; 列表 &#x4E00;\n</title>", {}, "订单 & 列表 一"},
        {"/css/a.css", "@import \"base.css\"; .x { background: url(../img/x.png) }", {"/css/base.css", "/img/x.png"}, ""},
        {"/a.html", "<p>data-src=\"no.png\" x=1</p><img data-src=\"lazy.png\">", {}, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.content);
        const file_references found = read_references(c.content, c.path);
        std::vector<std::string> names = found.paths;
        // Sorted first, so that the order in which references are found does not matter; the
        // expected names are written in sorted order.
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, c.names);
        EXPECT_EQ(found.title, c.title);
    }
}

// A shared stylesheet named once with the pages it touches, a picture of one page counted as that
// page's change (also through its stylesheet), what pages were seen to load counting as theirs.
TEST(VersionChanges, ASharedFileIsNamedOnceAndAFileOfOnePageIsThatPagesChange)
{
    // Plays the object store. An object's name is the hash of its content, so equal contents get
    // equal names and a file counts as changed exactly when its text differs.
    std::map<std::string, std::string> contents;
    auto file = [&](const std::string &path, const std::string &content) {
        const std::string object = std::to_string(std::hash<std::string>{}(content));
        contents[object] = content;
        return kept_file{path, object, content.size()};
    };
    const std::string head = "<link rel=stylesheet href=\"common.css\">";
    const std::vector<kept_file> before = {
        file("common.css", "body{}"), file("a.html", "<title>甲</title>" + head + "<link rel=stylesheet href=a.css>"),
        file("a.css", ".x{background:url(a.png)}"), file("a.png", "A1"), file("b.html", "<title>乙</title>" + head + "<img src=b.png>"),
        file("b.png", "B1"), file("c.html", "<title>丙</title>" + head), file("gone.html", "<title>走</title>"), file("data.json", "1"),
        file("seen.js", "1"),
    };
    // Against the list before: common.css, a.png, data.json and seen.js have new contents,
    // gone.html is gone and new.html is there. The HTML of a, b and c is untouched, so a change
    // can reach them only through files they use.
    const std::vector<kept_file> after = {
        file("common.css", "body{color:red}"), file("a.html", "<title>甲</title>" + head + "<link rel=stylesheet href=a.css>"),
        file("a.css", ".x{background:url(a.png)}"), file("a.png", "A2"), file("b.html", "<title>乙</title>" + head + "<img src=b.png>"),
        file("b.png", "B1"), file("c.html", "<title>丙</title>" + head), file("new.html", "<title>新</title>"), file("data.json", "2"),
        file("seen.js", "2"),
    };
    references_cache cache;
    const content_reader read = [&](const kept_file &f) -> std::optional<std::string> { return contents.at(f.object); };
    // The last argument says that /c.html was seen loading /seen.js, which its HTML does not name.
    // That is why the change of the script counts as a change of that page.
    const version_changes changes = changes_between(before, after, cache, read, {{"/c.html", {"/seen.js"}}});
    const auto paths = [](const std::vector<changed_page> &pages) {
        std::vector<std::string> found;
        for (const changed_page &page : pages)
            found.push_back(page.path + " " + page.title);
        return found;
    };
    // /a.html is here for a.png, which it reaches through a.css. /b.html is missing from the list,
    // as nothing but the shared stylesheet changed for it.
    EXPECT_EQ(paths(changes.changed), (std::vector<std::string>{"/a.html 甲", "/c.html 丙"}));
    EXPECT_EQ(paths(changes.added), std::vector<std::string>{"/new.html 新"});
    EXPECT_EQ(paths(changes.removed), std::vector<std::string>{"/gone.html 走"});
    ASSERT_EQ(changes.shared.size(), 1u);
    EXPECT_EQ(changes.shared[0].path, "/common.css");
    EXPECT_EQ(changes.shared[0].pages, 3u);
    // No page names data.json and none was seen loading it, so it can be put down to no page and
    // is listed by itself.
    EXPECT_EQ(changes.others, std::vector<std::string>{"/data.json"});
    EXPECT_EQ(changes.pages_touched, 5u) << "甲 乙 丙 through the stylesheet, 新 and 走";
}

// Texts of an export as the program shows and writes them: always UTF-8, a page read in the
// charset it declares.
TEST(VersionChanges, AnExportsTextsAreReadAsUtf8WhateverTheyWereWrittenIn)
{
    // Bytes that are no UTF-8 become U+FFFD, written EF BF BD, one mark for each bad byte in these
    // cases. The literals are split after \xFF since a hex escape takes in every hex digit that
    // follows, and "b" is one.
    const struct {
        const char *bytes;
        const char *utf8;
    } valid_cases[] = {
        {"首页 ok", "首页 ok"},
        {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},             // an overlong "/"
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}, // a surrogate
        {"\xE9\xA6", "\xEF\xBF\xBD\xEF\xBF\xBD"},              // cut short
    };
    for (const auto &c : valid_cases)
        EXPECT_EQ(valid_utf8(c.bytes), c.utf8) << c.bytes;

    // Names come back in lower case and are found in both forms of the meta tag. A byte order mark
    // wins over the tag, and a page that declares nothing gives an empty string.
    const struct {
        const char *page;
        const char *charset;
    } charset_cases[] = {
        {"<html><head><meta charset=\"GBK\">", "gbk"},
        {"<META HTTP-EQUIV='Content-Type' CONTENT='text/html; charset=gb2312'>", "gb2312"},
        {"\xEF\xBB\xBF<html><meta charset=gbk>", "utf-8"},
        {"<html><head><title>x</title>", ""},
    };
    for (const auto &c : charset_cases)
        EXPECT_EQ(declared_charset(c.page), c.charset) << c.page;

    // "首页" in GBK; a byte no charset reads stays a mark, never an error.
    EXPECT_EQ(read_references("<meta charset=gbk><title>\xCA\xD7\xD2\xB3</title>", "/a.html").title, "首页");
    // The first two bytes of the same title without the declaration: read as UTF-8 they mean
    // nothing, so each becomes a mark.
    EXPECT_EQ(read_references("<title>\xCA\xD7</title>", "/a.html").title, "\xEF\xBF\xBD\xEF\xBF\xBD");
    EXPECT_EQ(read_references("<meta charset=no-such-charset><title>ok</title>", "/a.html").title, "ok");
}
