/*
 * Exercises the worker's request helpers by calling them directly, with no server or socket in
 * between. Text helpers are fed tables of input and expected output, and a failure prints the
 * input that caused it. The path resolving and folder listing tests build real trees with symbolic
 * links under the temporary folder and remove them at the end; they are compiled only where those
 * calls exist. The connection and access tests pass their own time points, so a minute goes by
 * without waiting. Their steps depend on order, because each step changes the slots or the access
 * object that the next one reads.
 */
#include "worker/below_root.h"
#include "worker/connection_limits.h"
#include "worker/find_requested.h"
#include "worker/http_fields.h"
#include "worker/listing_page.h"
#include "worker/url_path.h"
#include "worker/page_additions.h"
#include "worker/private_access.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>
#ifdef __linux__
#include <fcntl.h>
#endif

namespace {

TEST(PageAdditions, GoBeforeTheLastBodyEndOrAtTheEnd)
{
    // The snippet is taken from the code under test, so the cases pin down where it goes and leave
    // its wording free to change.
    const std::string script(additions_snippet(LIVE_RELOAD_ADDITION));
    const std::pair<std::string, std::string> cases[] = {
        {"<html><body>a</body></html>", "<html><body>a" + script + "</body></html>"},
        {"<BODY>a</BODY >\n", "<BODY>a" + script + "</BODY >\n"},
        // The last one: an earlier "</body>" may sit in a script's string.
        {"<script>x='</body>'</script></body>", "<script>x='</body>'</script>" + script + "</body>"},
        {"<p>no body end", "<p>no body end" + script},
        {"</bodyguard>", "</bodyguard>" + script},
        {"", script},
        // A GBK page stays GBK: only ASCII goes in.
        {"<body>\xd6\xd0\xce\xc4</body>", "<body>\xd6\xd0\xce\xc4" + script + "</body>"},
    };
    // The result is an optional, and an empty one never equals a string, so a page that was
    // refused fails here too.
    for (const auto &[page, expected] : cases)
        EXPECT_EQ(with_additions(page, LIVE_RELOAD_ADDITION), expected) << page;
    // The length is given because the text holds NUL bytes: FF FE, then "<" and "b" as two bytes
    // each, makes 6. A plain literal would end at the first NUL. ASCII put into such a page would
    // break its two-byte units.
    EXPECT_FALSE(with_additions(std::string("\xff\xfe<\0b\0", 6), LIVE_RELOAD_ADDITION).has_value()) << "UTF-16";
    // An empty set gives no value rather than an unchanged copy, so a caller can tell that there
    // is nothing to replace.
    EXPECT_FALSE(with_additions("<body></body>", 0).has_value()) << "nothing on, nothing added";
    // What goes into a page is ASCII, whatever the page's encoding; each addition once, with its
    // served form after the inline one.
    for (page_additions which : {LIVE_RELOAD_ADDITION, REVIEW_ADDITION, LIVE_RELOAD_ADDITION | REVIEW_ADDITION}) {
        const std::string_view snippet = additions_snippet(which);
        // Read as unsigned char on purpose: where char is signed, a byte such as 0xE4 would be
        // negative and pass the comparison.
        for (unsigned char c : snippet)
            ASSERT_LT(c, 0x80) << snippet;
        // Both sides are bools, so this checks two things at once: the path is there when its flag
        // is set, and absent when it is not.
        EXPECT_EQ(snippet.find("/.plorin/live-reload.js") != std::string_view::npos, (which & LIVE_RELOAD_ADDITION) != 0);
        EXPECT_EQ(snippet.find("/.plorin/review.js") != std::string_view::npos, (which & REVIEW_ADDITION) != 0);
        EXPECT_LT(snippet.find("<script>"), snippet.find("<script src="));
    }
}

TEST(PageAdditions, OnlyHtmlTakesThemAndEachSetHasAValidatorOfItsOwn)
{
    EXPECT_TRUE(takes_additions("text/html"));
    // Parameters after the media type do not matter; the charset must not stop a page from being
    // recognised as HTML.
    EXPECT_TRUE(takes_additions("text/html; charset=utf-8"));
    for (const char *type : {"text/javascript", "text/css", "application/json", "image/svg+xml", "text/plain"})
        EXPECT_FALSE(takes_additions(type)) << type;
    // An entity tag includes its quotes, so the mark of the additions has to go inside the closing
    // one: "6b2-24" becomes "6b2-24-" plus a suffix, then the quote.
    const std::string plain = "\"6b2-24\"";
    const std::string live = additions_etag(plain, LIVE_RELOAD_ADDITION), review = additions_etag(plain, REVIEW_ADDITION),
                      both = additions_etag(plain, LIVE_RELOAD_ADDITION | REVIEW_ADDITION);
    EXPECT_TRUE(live.starts_with("\"6b2-24-")) << live;
    EXPECT_TRUE(live.ends_with("\"")) << live;
    EXPECT_NE(live, plain);
    // The bodies differ with the set of additions. If two sets shared a validator, a browser could
    // be told that its cached copy is current while it holds the wrong scripts.
    EXPECT_NE(live, review);
    EXPECT_NE(review, both);
    // The scripts are served only while their addition is on.
    EXPECT_FALSE(script_at(REVIEW_SCRIPT_PATH, LIVE_RELOAD_ADDITION));
    EXPECT_FALSE(script_at(LIVE_RELOAD_SCRIPT_PATH, REVIEW_ADDITION));
    EXPECT_FALSE(script_at(EVENTS_WORKER_PATH, 0));
    // Must be an ASSERT, since the next check dereferences the result.
    ASSERT_TRUE(script_at(REVIEW_SCRIPT_PATH, REVIEW_ADDITION));
    EXPECT_NE(script_at(REVIEW_SCRIPT_PATH, REVIEW_ADDITION)->text.find("__plorinEvents"), std::string_view::npos)
        << "each served script brings the event hub";
}

TEST(PercentDecode, DecodesAndRejectsMalformedEscapes)
{
    // The three escapes E4 B8 AD are the UTF-8 bytes of one character: decoding works byte by byte
    // and joins nothing itself.
    EXPECT_EQ(percent_decode("/a%20b/%E4%B8%AD"), "/a b/中");
    // Hex digits count in either case. The decoder leaves the resulting ".." in place, so whoever
    // uses a decoded path still has to deal with dot segments.
    EXPECT_EQ(percent_decode("/%2e%2E%2f"), "/../");
    // Covers a missing digit, a digit that is not hex, and "%00", which is well formed but would
    // put a NUL into a path.
    for (const char *bad : {"%", "%4", "%zz", "/%g1", "%00"})
        EXPECT_FALSE(percent_decode(bad).has_value()) << bad;
    // A NUL that arrives unescaped is refused as well; the explicit length of 3 keeps it in the
    // view.
    EXPECT_FALSE(percent_decode(std::string_view("a\0b", 3)).has_value());
}

TEST(RequestTarget, OriginAndAbsoluteFormsGiveThePath)
{
    // The query stays with the path, and the scheme matches in any case. An absolute form with
    // nothing after the host means "/", but one where a query follows the host directly gives no
    // value, as do other schemes and forms.
    const std::pair<const char *, std::optional<std::string_view>> cases[] = {
        {"/start.html?x=1", "/start.html?x=1"},
        {"http://192.168.1.20:8080/start.html", "/start.html"},
        {"HTTP://host/a/b?c", "/a/b?c"},
        {"https://host", "/"},
        {"http://host?x", std::nullopt},
        {"*", std::nullopt},
        {"host:8080", std::nullopt},
        {"ftp://host/a", std::nullopt},
    };
    for (const auto &[target, path] : cases)
        EXPECT_EQ(origin_form(target), path) << target;
}

TEST(FolderLocation, AlwaysAPathOnThisServer)
{
    // A browser reads a Location that begins with "//" as the name of another host, so leading
    // slashes must shrink to one: "///evil.example/x" becomes "/evil.example/x/". The path is also
    // escaped again, has its "." segments dropped, and gains the closing slash.
    const std::pair<const char *, const char *> cases[] = {
        {"/sub", "/sub/"},
        {"//sub", "/sub/"},
        {"///evil.example/x", "/evil.example/x/"},
#ifdef _WIN32
        {"/\\evil.example", "/"}, // no such path there: a backslash is a separator
#else
        {"/\\evil.example", "/%5Cevil.example/"}, // a browser reads "/\\host" as "//host"
#endif
        {"/a/./b", "/a/b/"},
        {"/原型 一", "/%E5%8E%9F%E5%9E%8B%20%E4%B8%80/"},
    };
    for (const auto &[path, location] : cases)
        EXPECT_EQ(folder_location(path, ""), location) << path;
    // The query goes after the added slash; put before it, the slash would become part of the
    // query.
    EXPECT_EQ(folder_location("/sub", "?x=1"), "/sub/?x=1");
}

TEST(LeastUseful, IdleThenOldestHeaderThenStalestDownload)
{
    using clock = std::chrono::steady_clock;
    // A fixed origin instead of the current time: only the order of the time points matters here.
    const clock::time_point t0{};
    auto at = [&](int seconds) { return t0 + std::chrono::seconds(seconds); };
    // This download has the earlier second field (1 against 2) but the later third one (9 against
    // 3). It is expected to go last, so downloads are ranked by the third field and not by the
    // second.
    connection_slot download_moving{connection_phase::writing, at(1), at(9)};
    connection_slot download_stalled{connection_phase::writing, at(2), at(3)};
    connection_slot header_new{connection_phase::reading, at(8), {}};
    // Older than both idle slots (4 against 5 and 7) and still chosen after them: the phase is
    // compared before the time.
    connection_slot header_old{connection_phase::reading, at(4), {}};
    connection_slot idle_new{connection_phase::idle, at(7), {}};
    connection_slot idle_old{connection_phase::idle, at(5), {}};
    std::vector<connection_slot *> slots{&download_moving, &download_stalled, &header_new, &header_old, &idle_new, &idle_old};
    for (connection_slot *expected : {&idle_old, &idle_new, &header_old, &header_new, &download_stalled, &download_moving}) {
        EXPECT_EQ(least_useful(slots), expected);
        // The slot stays in the list and is only marked, so the next round must skip it. Without
        // the mark the same slot would be chosen each time.
        expected->leaving = true;
    }
    // With every slot already leaving there is nothing left to choose, and callers must expect a
    // null pointer.
    EXPECT_EQ(least_useful(slots), nullptr);
}

// One header and what parsing it should give. The two offsets are compared only when the result is
// a part; in the other rows they are fillers.
struct range_case {
    const char *header;
    range_result result;
    std::uint64_t first, last;
};

// GoogleTest finds this by overload and uses it to show a parameter. Without it, a failure would
// print the raw bytes of the struct.
void PrintTo(const range_case &c, std::ostream *os)
{
    *os << c.header;
}

class Range : public ::testing::TestWithParam<range_case> {};

TEST_P(Range, AgainstAHundredBytes)
{
    std::uint64_t first = 0, last = 0;
    const range_case c = GetParam();
    ASSERT_EQ(parse_range(c.header, 100, first, last), c.result) << c.header;
    if (c.result == range_result::part) {
        EXPECT_EQ(first, c.first);
        EXPECT_EQ(last, c.last);
    }
}

// For 100 bytes the last offset is 99, and both ends are inclusive. "bytes=-10" starts at 100 - 10
// = 90, and "bytes=-1000" is cut to start at 0. A start of 100 is past the end and a suffix of 0
// selects nothing, so both are unsatisfiable. Reversed, multiple, malformed or foreign ranges, and
// a number too large for 64 bits, count as no range: the whole file is sent.
INSTANTIATE_TEST_SUITE_P(Headers, Range, ::testing::Values(
    range_case{"bytes=0-9", range_result::part, 0, 9},
    range_case{"bytes=90-", range_result::part, 90, 99},
    range_case{"bytes=90-500", range_result::part, 90, 99},
    range_case{"bytes=-10", range_result::part, 90, 99},
    range_case{"bytes=-1000", range_result::part, 0, 99},
    range_case{"bytes=100-", range_result::unsatisfiable, 0, 0},
    range_case{"bytes=-0", range_result::unsatisfiable, 0, 0},
    range_case{"bytes=5-1", range_result::whole, 0, 0},
    range_case{"bytes=0-1,5-6", range_result::whole, 0, 0},
    range_case{"items=0-1", range_result::whole, 0, 0},
    range_case{"bytes=x-1", range_result::whole, 0, 0},
    range_case{"bytes=99999999999999999999-", range_result::whole, 0, 0}),
    [](const auto &info) { return "case" + std::to_string(info.index); });

TEST(HttpDate, RoundTripsAndRejectsOtherForms)
{
    EXPECT_EQ(http_date(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_EQ(parse_http_date("Sun, 06 Nov 1994 08:49:37 GMT"), std::time_t(784111777));
    // Going out and back must lose nothing, since a browser returns the date it was given and it
    // is then compared with the file's time.
    EXPECT_EQ(parse_http_date(http_date(1'900'000'000)), std::time_t(1'900'000'000));
    // The older form, with the full weekday and a two-digit year, is not accepted; no value comes
    // back rather than a guessed date.
    EXPECT_FALSE(parse_http_date("Sunday, 06-Nov-94 08:49:37 GMT").has_value());
    EXPECT_FALSE(parse_http_date("Sun, 06 Foo 1994 08:49:37 GMT").has_value());
}

TEST(ContentType, ByExtensionWithoutCharset)
{
    // The extension matches in any case. A name with no extension, or an unlisted one, falls back
    // to plain bytes below.
    EXPECT_EQ(content_type_for("start.HTML"), "text/html");
    EXPECT_EQ(content_type_for("app.mjs"), "text/javascript");
    EXPECT_EQ(content_type_for("font.woff2"), "font/woff2");
    EXPECT_EQ(content_type_for("clip.mp4"), "video/mp4");
    EXPECT_EQ(content_type_for("README"), "application/octet-stream");
    EXPECT_EQ(content_type_for("a.unknown"), "application/octet-stream");
}

} // namespace

namespace {

#ifndef _WIN32
// The portable containment check, used where openat2 is not available (older kernels, other
// systems). Windows checks the final path of what it opened instead.
TEST(ResolveRequestPath, StaysInsideTheRootThroughLinks)
{
    namespace fs = std::filesystem;
    // The process id keeps test programs running at the same time out of each other's folders.
    const fs::path top = fs::temp_directory_path() / ("plorin-resolve-" + std::to_string(::getpid()));
    fs::create_directories(top / "root/sub");
    fs::create_directories(top / "outside");
    std::ofstream(top / "root/sub/page.html") << "x";
    std::ofstream(top / "outside/secret.txt") << "x";
    // One link leads out of the root and the next to a folder within it, so the test shows that
    // links are judged by where they end and not refused as such.
    fs::create_directory_symlink(top / "outside", top / "root/out");
    fs::create_directory_symlink(top / "root/sub", top / "root/inside");
    // The temporary folder may itself be reached through a link. Results have their links
    // resolved, so the root must be resolved too or the comparisons would fail.
    const fs::path root = fs::canonical(top / "root");

    EXPECT_EQ(resolve_request_path(root, "/sub/page.html"), root / "sub/page.html");
    EXPECT_EQ(resolve_request_path(root, "/inside/page.html"), root / "sub/page.html");
    EXPECT_EQ(resolve_request_path(root, "/"), root);
    // Besides the ways out, a target without its leading slash is refused even though
    // "sub/page.html" names a file that exists, and so is an empty one.
    for (const char *escape : {"/out/secret.txt", "/../outside/secret.txt", "/sub/../../outside", "sub/page.html", ""})
        EXPECT_FALSE(resolve_request_path(root, escape).has_value()) << escape;
    fs::remove_all(top);
}
#endif

// Every spelling of one path finds the one kept form of its file: requests cannot make the worker
// keep or compress a file once per spelling.
TEST(KeptKey, EverySpellingOfAPathIsOneKey)
{
    for (const char *spelling : {"/app.js", "/./app.js", "//app.js", "/././app.js", "/.//./app.js"})
        EXPECT_EQ(kept_key(spelling), "app.js") << spelling;
    EXPECT_EQ(kept_key("/sub/./page.html"), kept_key("/sub/page.html"));
    // The folder stays part of the key; otherwise two files of the same name would share one kept
    // form.
    EXPECT_NE(kept_key("/sub/page.html"), kept_key("/page.html"));
}

#ifdef __linux__
// A folder listed through the handle that was opened and checked: one swapped for a link to
// elsewhere meanwhile is not what gets listed.
TEST(ListFolder, ListsTheFolderThatWasOpenedNotWhatItsNameLeadsToNow)
{
    namespace fs = std::filesystem;
    const fs::path top = fs::temp_directory_path() / ("plorin-list-" + std::to_string(::getpid()));
    // Process ids are reused, so a run that was cut short may have left a folder of this name.
    fs::remove_all(top);
    fs::create_directories(top / "site" / "pages");
    fs::create_directories(top / "elsewhere");
    std::ofstream(top / "site" / "pages" / "a.html") << "a";
    std::ofstream(top / "elsewhere" / "secret.txt") << "secret";
    open_file folder(::open((top / "site" / "pages").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(folder.is_open());
    // An open descriptor stays with its directory through a rename. From here on the handle means
    // "old", while the name "pages" leads to "elsewhere"; listing by name would give secret.txt.
    fs::rename(top / "site" / "pages", top / "site" / "old");
    fs::create_directory_symlink(top / "elsewhere", top / "site" / "pages");
    const std::optional<listing_entries> entries = list_folder(folder);
    ASSERT_TRUE(entries.has_value());
    EXPECT_EQ(*entries, (listing_entries{{"a.html", false}}));
    fs::remove_all(top);
}
#endif

// What the log and the window show of a target on a private server: an invited key never, however
// the target spells it; a guessed key neither; everything else as it came.
TEST(PrivateAccess, AnInvitedKeyIsMaskedHoweverItIsSpelled)
{
    // 32 characters long; the case below that uses the first 31 depends on this.
    const std::string key = "AbCdEfGhIjKlMnOpQrStUvWx-_012345";
    private_access access;
    access.set_port(8080);
    access.invite(key, "张三");
    // "%41" is "A". "%2541" decodes to "%41" and only a second decoding gives "A", so a single
    // pass would miss the key.
    const std::string first_escaped = "%41" + key.substr(1), twice_escaped = "%2541" + key.substr(1);
    // Two rules meet here. The value of a field called "key" is masked whatever it holds, in any
    // case and with its name or separators escaped. An invited key is masked anywhere, even under
    // another name or in the path. A text one character short of the key, under another name, is
    // left alone, and so is the malformed "%zz".
    const std::vector<std::pair<std::string, std::string>> cases{
        {"/start.html?key=" + key, "/start.html?key=***"},
        {"/start.html?v=2&key=" + key + "&x=1", "/start.html?v=2&key=***&x=1"},
        {"/start.html?key=guess", "/start.html?key=***"},
        {"/start.html?KEY=" + key, "/start.html?KEY=***"},
        {"/start.html?%6Bey=" + key, "/start.html?%6Bey=***"},
        {"/start.html;key=" + key, "/start.html;key=***"},
        {"/start.html%3Fkey%3D" + key, "/start.html%3Fkey%3D***"},
        {"/start.html?k=" + first_escaped, "/start.html?k=***"},
        {"/start.html?k=" + twice_escaped, "/start.html?k=***"},
        {"/" + key + "/page.html", "/***/page.html"},
        {"/start.html?v=1&k=" + key.substr(0, 31), "/start.html?v=1&k=" + key.substr(0, 31)},
        {"/sub/%E5%8E%9F.html?x=%zz", "/sub/%E5%8E%9F.html?x=%zz"},
    };
    for (const auto &[target, shown] : cases) {
        std::string out;
        access.append_masked_target(out, target);
        EXPECT_EQ(out, shown) << target;
    }
}

// An address that keeps failing is slowed for a minute; a crowd of other addresses filling the
// table meanwhile never sets it free, and a key still gets in at once.
TEST(PrivateAccess, ACrowdOfAddressesNeverFreesOneThatIsSlowed)
{
    const std::string key = "AbCdEfGhIjKlMnOpQrStUvWx-_012345";
    private_access access;
    access.set_port(8080);
    access.set_on(true);
    access.invite(key, "张三");
    const auto start = std::chrono::steady_clock::now();
    // The time of each request is given as an offset from the start, so the table sees a minute
    // pass while the test runs straight through.
    const auto ask = [&](const std::string &target, const std::string &client, std::chrono::milliseconds after) {
        return access.decide({target, {}, client, start + after}).is;
    };
    // Twenty requests without a key, at 0 to 19 ms, use up what one address is allowed; the next,
    // at 20 ms, must be slowed.
    for (int i = 0; i < 20; ++i)
        ask("/start.html", "10.0.0.1", std::chrono::milliseconds(i));
    ASSERT_EQ(ask("/start.html", "10.0.0.1", std::chrono::milliseconds(20)), access_verdict::answer::slowed);
    for (int i = 0; i < 10000; ++i) {
        const std::string client = "10.1." + std::to_string(i / 250) + '.' + std::to_string(i % 250);
        EXPECT_EQ(ask("/", client, std::chrono::milliseconds(100 + i / 1000)), access_verdict::answer::refused) << client;
    }
    EXPECT_EQ(ask("/start.html", "10.0.0.1", std::chrono::seconds(30)), access_verdict::answer::slowed);
    // A valid key is honoured even while its address is slowed, so someone sharing that address is
    // not locked out.
    EXPECT_EQ(ask("/start.html?key=" + key, "10.0.0.1", std::chrono::seconds(30)), access_verdict::answer::invited);
    EXPECT_EQ(ask("/start.html", "10.0.0.1", std::chrono::seconds(62)), access_verdict::answer::refused) << "a minute, not for good";
}

// What a key let in may be served while it is invited and the server is private, and anything
// while it is open; a withdrawn key, or anyone let in while open, no more once it is private.
TEST(PrivateAccess, WhatWasLetInIsAskedAgainAfterAWait)
{
    private_access access;
    access.set_port(8080);
    access.invite("key-of-zhang-san-0123456789abcdef", "张三");
    const auto now = std::chrono::steady_clock::now();
    const access_verdict open = access.decide({"/start.html", {}, "10.0.0.1", now});
    EXPECT_EQ(open.is, access_verdict::answer::open);
    access.set_on(true);
    const access_verdict zhang = access.decide({"/start.html?key=key-of-zhang-san-0123456789abcdef", {}, "10.0.0.2", now});
    ASSERT_EQ(zhang.is, access_verdict::answer::invited);
    // The id handed out while open belongs to no invited key, so it stops counting as soon as the
    // server is private.
    EXPECT_FALSE(access.still_admits(open.person_id)) << "let in while open, no more once private";
    EXPECT_TRUE(access.still_admits(zhang.person_id));
    // Withdrawing returns the same person id that the verdict carried, so what was let in with
    // that key can be matched to it.
    const private_access::withdrawn gone = access.withdraw("key-of-zhang-san-0123456789abcdef");
    EXPECT_EQ(gone.name, "张三");
    EXPECT_EQ(gone.person_id, zhang.person_id);
    EXPECT_FALSE(access.still_admits(zhang.person_id));
    access.set_on(false);
    // The answer follows the present state and not the earlier verdict: even the id of a withdrawn
    // key is admitted while the server is open.
    EXPECT_TRUE(access.still_admits(zhang.person_id)) << "open to everyone again";
}

} // namespace
