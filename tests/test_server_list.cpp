// The server-list file: its writer, its reader and the file on disk.
#include "common/server_list.h"
#include "common/server_list_file.h"
#include "support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <clocale>
#include <cstdlib>
#include <filesystem>

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

// The expected row is spelled out once and held against the writer's text and then the bytes on
// disk, so the file must hold exactly that text, with no line break at its end.
TEST(ServerList, WritesOneRowInsideTheListAndReadsTheBareRowToo)
{
    // The folder mixes both separators: each backslash is doubled in the written row, while the
    // forward slash goes through unchanged.
    const std::vector<server_row> rows{{8080, "192.168.1.20:8080", "C:\\tools\\srv/prototypes", 8080}};
    const std::string row = "[8080, '192.168.1.20:8080', 'C:\\\\tools\\\\srv/prototypes', 8080]";
    EXPECT_EQ(server_list_text(rows).toStdString(), "[" + row + "]");
    EXPECT_EQ(server_list_text({}), "[]");
    // The row alone, as it is sometimes shown for a one-server file, restores the same server.
    EXPECT_EQ(read_server_list(QString::fromStdString(row)), rows);

    const std::string folder = make_temp_dir();
    const QString path = QString::fromStdString(folder) + "/plorin.cache";
    EXPECT_EQ(cached(rows, path), "ready");
    EXPECT_EQ(read_file(path.toStdString()), "[" + row + "]");
    EXPECT_EQ(read_server_list_file(path), rows);
    std::filesystem::remove_all(folder);
}

// Both pointers refer to string literals, so a case can be copied freely and owns nothing.
// QString::fromUtf16 reads up to the first null, so no case here can hold U+0000.
struct quote_case {
    const char16_t *text;
    const char16_t *written;
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter. Without it a
// failing case would be shown as the raw bytes of two pointers.
void PrintTo(const quote_case &c, std::ostream *os)
{
    *os << QString::fromUtf16(c.written).toStdString();
}

class Quote : public ::testing::TestWithParam<quote_case> {};

TEST_P(Quote, ChoosesTheDelimiterAndEscapes)
{
    const QString text = QString::fromUtf16(GetParam().text);
    const QString written = QString::fromUtf16(GetParam().written);
    EXPECT_EQ(quote_text(text), written);
    // And back again through a whole row.
    const std::vector<server_row> rows{{1, text, text, 1}};
    EXPECT_EQ(read_server_list(server_list_text(rows)), rows);
}

INSTANTIATE_TEST_SUITE_P(Texts, Quote, ::testing::Values(
    quote_case{u"plain", u"'plain'"},
    quote_case{u"it's", u"\"it's\""},
    quote_case{u"a'b\"c", u"'a\\'b\"c'"},
    quote_case{u"say \"hi\"", u"'say \"hi\"'"},
    quote_case{u"C:\\tools\\srv", u"'C:\\\\tools\\\\srv'"},
    quote_case{u"a\tb\nc\rd", u"'a\\tb\\nc\\rd'"},
    quote_case{u"\x01\x1f\x7f", u"'\\x01\\x1f\\x7f'"},
    quote_case{u"no\u00a0break", u"'no\\xa0break'"},
    quote_case{u"\u0085", u"'\\x85'"},
    quote_case{u"wide\u3000space", u"'wide\\u3000space'"},
    quote_case{u"zero\u200bwidth", u"'zero\\u200bwidth'"},
    quote_case{u"\ue000", u"'\\ue000'"},
    quote_case{u"\U000f0000", u"'\\U000f0000'"},
    quote_case{u"备份\ufe0f", u"'备份\ufe0f'"},
    quote_case{u"💣原型 é", u"'💣原型 é'"}),
    [](const auto &info) { return "case" + std::to_string(info.index); });

TEST(ServerList, ALoneSurrogateIsEscapedAndReadBack)
{
    // The x between them matters: a high surrogate directly followed by a low one would be a valid
    // pair, thus one character and not two lone halves.
    const QString lone = QString(QChar(0xd800)) + "x" + QChar(0xdfff);
    EXPECT_EQ(quote_text(lone), "'\\ud800x\\udfff'");
    EXPECT_EQ(read_server_list("[[1, '\\ud800x\\udfff', '', 1]]")[0].address, lone);
}

TEST(ServerList, ReadsWhiteSpaceAndEitherDelimiter)
{
    const auto rows = read_server_list(" \n[ [ 1 ,\t\"it's\" , '\\x41\\u4e2d\\U0001f4a3' , -2 ] ,[0,'','',0]]\r\n ");
    // An ASSERT, because the next lines index both rows and must not run on a shorter list.
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0], server_row(1, "it's", QString::fromUtf16(u"A中💣"), -2));
    EXPECT_EQ(rows[1], server_row(0, "", "", 0));
    EXPECT_TRUE(read_server_list("[]").empty());
}

class Reject : public ::testing::TestWithParam<std::string> {};

TEST_P(Reject, AnythingElseIsAnErrorThatSaysWhere)
{
    try {
        // The size is passed so that a null inside a case reaches the reader. Cut at the null,
        // that case would be rejected merely for its unclosed string, and the null itself would go
        // untested.
        read_server_list(QString::fromUtf8(GetParam().data(), qsizetype(GetParam().size())));
        ADD_FAILURE() << "accepted: " << GetParam();
    } catch (const server_list_error &e) {
        // Only the wording 个字符 ("characters", with its counter) is looked for; the position given
        // in the message is not compared.
        EXPECT_NE(std::string(e.what()).find("个字符"), std::string::npos) << e.what();
    }
}

// Near misses of the format: three or five fields, a quoted number, a leading zero or plus sign, a
// trailing comma, a raw line break in a string. \U00110000 is one past the last code point,
// 0x10ffff, and \x4 lacks its second digit. The last case gives its length, 24, because a
// std::string built from the bare literal would end at the null.
INSTANTIATE_TEST_SUITE_P(Files, Reject, ::testing::Values(
    "", "[", "[[8080, 'a', 'b', 8080]] trailing", "[[8080, 'a', 'b', 8080]]]",
    "[[8080, 'a', 'b']]", "[[8080, 'a', 'b', 8080, 1]]", "[['8080', 'a', 'b', 8080]]",
    "[[8080, 1, 'b', 8080]]", "[[1, 'a\\q', 'b', 1]]", "[[1, 'a\\\"', 'b', 1]]",
    "[[1, 'a, 'b', 1]]", "[[1, 'abc", "[[1, 'a\nb', 'c', 1]]", "[[08080, 'a', 'b', 1]]",
    "[[+1, 'a', 'b', 1]]", "[[1, '\\U00110000', 'b', 1]]", "[[1, '\\x4', 'b', 1]]",
    "[[1, 'a', 'b', 99999999999999999999999]]", "[[1, 'a', 'b', 1],]", "[,]",
    "[[1, 'a', 'b', 1]] [[2, 'a', 'b', 2]]", "__import__('os').system('true')",
    "[(1, 'a', 'b', 1)]", "[[1, b'a', 'b', 1]]", "[[1, 'a' 'c', 'b', 1]]",
    std::string("[[1, 'a', '/tmp/\0x', 1]]", 24)), // a folder no process argument can carry
    [](const auto &info) { return "case" + std::to_string(info.index); });

// Each input stretches another part of the reader: nesting depth, the digits of one number, and a
// string that never closes. The five seconds cover all three together.
TEST(ServerList, HugeInputsFailFast)
{
    const auto started = std::chrono::steady_clock::now();
    EXPECT_THROW(read_server_list(QString(4'000'000, u'[')), server_list_error);
    EXPECT_THROW(read_server_list("[[" + QString(4'000'000, u'9') + ", 'a', 'b', 1]]"), server_list_error);
    EXPECT_THROW(read_server_list("[[1, '" + QString(4'000'000, u'a')), server_list_error);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

TEST(ServerList, EveryCodePointRoundTripsThroughTheFile)
{
#ifdef _WIN32
    if (GetACP() != CP_UTF8)
        GTEST_SKIP() << "the ANSI code page " << GetACP() << " cannot hold every character; test_windows checks what it refuses";
#endif
    std::vector<server_row> rows;
    // One row for each of the 17 planes; plane 1, for example, runs from 0x10000 to 0x1ffff. The
    // plane number and its negative also serve as the row's two integers.
    for (char32_t plane = 0; plane <= 0x10; ++plane) {
        QString text;
        for (char32_t c = plane << 16; c <= ((plane << 16) | 0xffff); ++c) {
            // The text also goes into the folder field, where the reader refuses a null, as the
            // last Reject case shows.
            if (c == 0)
                continue;
            if (c >= 0xd800 && c <= 0xdfff) { // lone surrogates, kept apart so that none pair up
                // Without the dot after each, 0xdbff followed by 0xdc00 would read back as the
                // single character U+10FC00.
                text += QChar(char16_t(c));
                text += u'.';
            } else if (c > 0xffff) {
                text += QChar(QChar::highSurrogate(c));
                text += QChar(QChar::lowSurrogate(c));
            } else {
                text += QChar(char16_t(c));
            }
        }
        // The two quotes in front make every folder take the escaped single-quote form, while from
        // plane 1 on the address holds no quote at all.
        rows.emplace_back(int(plane), text, QStringLiteral("'\"") + text, -int(plane));
    }
    const std::string folder = make_temp_dir();
    const QString path = QString::fromStdString(folder) + "/plorin.cache";
    ASSERT_EQ(cached(rows, path), "ready");
    // Compared inside EXPECT_TRUE, so a mismatch does not print over a million characters twice.
    EXPECT_TRUE(rows == read_server_list_file(path));
    std::filesystem::remove_all(folder);
}

TEST(ServerListFile, AFailedWriteLeavesTheEarlierFile)
{
    const std::string folder = make_temp_dir();
    const QString path = QString::fromStdString(folder) + "/plorin.cache";
    write_file(path.toStdString(), "[[1, 'old', 'old', 1]]");
    // A lone surrogate cannot be encoded: the text is refused before the file is touched.
    const QString written = write_text_file(QString(QChar(0xd800)), path);
    EXPECT_TRUE(written.startsWith("error:")) << written.toStdString();
    EXPECT_EQ(read_file(path.toStdString()), "[[1, 'old', 'old', 1]]");
    // Here the parent folder is missing: the failure comes back as text, not as an exception, and
    // the folder is not made on the way.
    EXPECT_TRUE(cached({}, QString::fromStdString(folder) + "/missing/plorin.cache").startsWith("error:"));
    std::filesystem::remove_all(folder);
}

TEST(ServerListFile, UndecodableBytesAreAnError)
{
    const std::string folder = make_temp_dir();
    // The bytes 0xff and 0xfe occur nowhere in valid UTF-8.
    write_file(folder + "/plorin.cache", "[[1, '\xff\xfe', 'b', 1]]");
    EXPECT_THROW(read_server_list_file(QString::fromStdString(folder) + "/plorin.cache"), std::runtime_error);
    std::filesystem::remove_all(folder);
}

#ifndef _WIN32
// The file is in the locale's character set, not always UTF-8: under a GBK locale a CJK folder is
// written as GBK bytes, and a character GBK lacks is refused without touching the earlier file.
TEST(ServerListFile, FollowsTheLocaleCharacterSet)
{
    const std::string locales = make_temp_dir();
    // The exit status is not used; whether LC_CTYPE exists afterwards decides if the test goes on.
    std::system(("localedef -c -i zh_CN -f GBK " + locales + "/zh_CN.GBK >/dev/null 2>&1").c_str());
    if (!std::filesystem::exists(locales + "/zh_CN.GBK/LC_CTYPE"))
        GTEST_SKIP() << "localedef cannot make a GBK locale here (it needs Debian's locales package)";
    ::setenv("LOCPATH", locales.c_str(), 1);
    // LOCPATH has to be set before this call, since that is where the C library then looks for the
    // locale.
    ASSERT_NE(std::setlocale(LC_ALL, "zh_CN.GBK"), nullptr);

    const std::string folder = make_temp_dir();
    const QString path = QString::fromStdString(folder) + "/plorin.cache";
    const std::vector<server_row> rows{{8080, "192.168.1.20:8080", QStringLiteral("/srv/原型/商城"), 8080}};
    const QString written = cached(rows, path);
    const std::string bytes = read_file(path.toStdString());
    std::vector<server_row> read_back;
    // Caught here so that an exception cannot jump over the locale reset and the clean-up below.
    try {
        read_back = read_server_list_file(path);
    } catch (const std::exception &e) {
        ADD_FAILURE() << e.what();
    }
    const QString refused = cached({{1, "a:1", QStringLiteral("/srv/💣"), 1}}, path);
    const std::string after = read_file(path.toStdString());

    // The locale belongs to the whole process, so it is put back before the results are judged;
    // later tests would otherwise run under GBK.
    std::setlocale(LC_ALL, "C");
    ::unsetenv("LOCPATH");
    std::filesystem::remove_all(folder);
    std::filesystem::remove_all(locales);

    EXPECT_EQ(written, "ready");
    // Each CJK character takes two bytes, 原 being d4 ad and 型 d0 cd; the ASCII part is the same as
    // in UTF-8.
    EXPECT_EQ(bytes, "[[8080, '192.168.1.20:8080', '/srv/\xd4\xad\xd0\xcd/\xc9\xcc\xb3\xc7', 8080]]");
    EXPECT_EQ(read_back, rows);
    EXPECT_TRUE(refused.startsWith("error:")) << refused.toStdString();
    EXPECT_EQ(after, bytes);
}
#endif

} // namespace
