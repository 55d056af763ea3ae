// The main window on the offscreen platform, with real workers on loopback ports. Message boxes
// and folder dialogs are answered through their hooks; everything else is the real widgets.
#include "app/main_window.h"
#include "app/window_seam.h"
#include "app/server_table.h"
#include "app/message_box.h"
#include "app/firewall_check.h"
#include "app/private_links.h"
#include "app/address_watch.h"
#include "app/autostart.h"
#include "app/last_servers.h"
#include "app/name_link.h"
#include "app/remark_list.h"
#include "app/version_list.h"
#include "app/chat_store.h"
#include "app/publish_store.h"
#include "app/publish_dialog.h"
#include "app/folder_records.h"
#include "app/remarks.h"
#include "app/settings.h"
#include "app/settings_dialog.h"
#include "app/desktop.h"
#include "common/program_folder.h"
#include "app/links.h"
#include "app/row_menu.h"
#include "app/start_stop.h"
#include "app/translations.h"
#include "common/server_list.h"
#include "common/server_list_file.h"
#include "common/version_store.h"
#include "common/worker_protocol.h"
#include "common/lan_address.h"
#include "worker/page_additions.h"
#include "app/registry.h"
#include "app/folder_options.h"
#include "support.h"

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QRegularExpression>
#include <QMenu>
#include <QHeaderView>
#include <QCheckBox>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QSpinBox>
#include <QProgressDialog>
#include <QPushButton>
#include <QTableView>
#include <QTableWidget>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <deque>
#include <filesystem>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// What is remembered of one message box. The hook in Window::SetUp fills it in steps: title, text,
// flag and owner before the box opens, the start button's text just after, and the centre once the
// box is on screen.
struct shown_box {
    QString title;
    QString text;
    bool on_top;
    QWidget *owner = nullptr;
    QPoint center; // where the box stood while open
    QString start_button; // the start button's text while the box was open
};

// The ways a test can leave a box: pressing its button, closing it by the title bar, or Escape.
enum class answer { ok, title_bar_close, escape };

// The advice that ends the error box of a failed start. The tests compare it exactly, including
// the space before the line break.
const QString START_ERROR_TAIL = QStringLiteral(" \n1. 请检查输入端口是否为整数\n2. 请检查输入路径是否合法");

// Builds the real main window and drives it by its widgets, with message boxes answered by a hook.
// A test fills the fields and clicks, a worker process starts, and the result is read from the
// table, the recorded boxes and the loopback port. The rows, used ports and worker registry belong
// to the process, not to the fixture, so TearDown has to empty what a test leaves there.
class Window : public ::testing::Test {
protected:
    // The window under test. Tests that act out a restart point it at a second one from
    // build_window(); the helpers below look at whichever it points to now.
    QWidget *window = nullptr;
    std::string store_folder;
    std::vector<shown_box> boxes;
    // Taken from the front, one for each box in the order the boxes open.
    std::deque<answer> answers; // empty: "OK"

    void SetUp() override
    {
        seam().worker_program = QString::fromStdString(worker_executable());
        is_there_a_default_prototype_folder();
        // Suites running beside this one must not share the invited people.
        store_folder = make_temp_dir();
        // These paths have to be set before reload_private_folders(), which would otherwise read
        // the people invited in some other store.
        seam().files.private_store = QString::fromStdString(store_folder + "/plorin.private");
        seam().files.database = QString::fromStdString(store_folder + "/plorin.review");
        reload_private_folders();
        // Stands between the program and its boxes: notes what the box shows, picks the answer,
        // arranges for it to be given, and then runs the box for real. exec() returns once the
        // answer has closed it, so a click that opens a box returns with the box already dealt
        // with.
        seam().run_message_box = [this](QDialog &box) {
            boxes.push_back({box.windowTitle(), box.findChild<QLabel *>("message_text")->text(),
                             box.windowFlags().testFlag(Qt::WindowStaysOnTopHint), box.parentWidget()});
            // window is still null while SetUp is inside build_window(), so a box opened that
            // early must not be looked up through it.
            if (QPushButton *run = window ? window->findChild<QPushButton *>("run") : nullptr)
                boxes.back().start_button = run->text();
            // Picked now rather than when the timer fires, so that answers are matched to boxes in
            // the order of opening.
            const answer a = answers.empty() ? answer::ok : answers.front();
            if (!answers.empty())
                answers.pop_front();
            // Answered from inside the box's own event loop, as a person would.
            QTimer::singleShot(0, &box, [this, &box, a] {
                // Measured from within the event loop, since a dialog gets its final place only
                // when it is shown.
                boxes.back().center = box.frameGeometry().center();
                switch (a) {
                case answer::ok: box.findChild<QPushButton *>("ok")->click(); break;
                case answer::title_bar_close: box.close(); break;
                case answer::escape: QTest::keyClick(&box, Qt::Key_Escape); break;
                }
            });
            return box.exec();
        };
        // Built after the hooks and paths are in place, so that whatever the building reads or
        // shows already goes through them.
        window = build_window();
        window->show();
    }

    void TearDown() override
    {
        // As on every system without the Windows firewall.
        seam().read_firewall = nullptr;
        seam().let_colleagues_in_elevated = nullptr;
        // The workers end before the folders go, as they may still be serving from them or writing
        // there.
        end_all_servers();
        // Ports once used are remembered for the life of the process, and a start avoids them.
        // Left in place, they would change which ports the next test gets.
        USED_PORT.clear();
        table_row.clear();
        window->close();
        seam().files.database.clear();
        std::filesystem::remove_all(store_folder);
    }

    // Finds a widget by its object name and type, and gives null if there is none. Tests use the
    // result straight away, so a renamed widget shows up as a crash or a failed test.
    template <typename T> T *find(const char *key) { return window->findChild<T *>(key); }
    QTableView *table() { return find<QTableView>("alive_servers"); }
    int rows() { return table()->model()->rowCount(); }
    QVariant shown(int row, int column, int role) { return table()->model()->index(row, column).data(role); }
    QString tip(int row) { return shown(row, 0, Qt::ToolTipRole).toString(); }

    // Types a port and presses start. The confirmation or error box is answered inside the click,
    // so on return the row is there or the error is in boxes.
    void start_on(const QString &port_text)
    {
        find<QLineEdit>("port")->setText(port_text);
        find<QPushButton>("run")->click();
    }

    // Clicks the middle of the address cell. A left click on a row is the request to stop its
    // server, so this opens the question box.
    void click_row(int row)
    {
        const QRect cell = table()->visualRect(table()->model()->index(row, 1));
        QTest::mouseClick(table()->viewport(), Qt::LeftButton, {}, cell.center());
    }

    QString cell(int row, int column) { return shown(row, column, Qt::DisplayRole).toString(); }

    // A key on the table, with the window active again as on a desktop once a box has closed
    // (offscreen does not do it).
    void press(Qt::Key key)
    {
        QApplication::setActiveWindow(window);
        table()->setFocus();
        QTest::keyClick(table(), key);
    }

    void right_click_row(int row)
    {
        const QRect cell = table()->visualRect(table()->model()->index(row, 1));
        QTest::mouseClick(table()->viewport(), Qt::RightButton, {}, cell.center());
        // The context menu event follows the click.
        QContextMenuEvent event(QContextMenuEvent::Mouse, cell.center(), table()->viewport()->mapToGlobal(cell.center()));
        // sendEvent delivers at once and does not queue, so the menu hook has run and its choice
        // has been carried out when this returns.
        QApplication::sendEvent(table()->viewport(), &event);
    }
};

TEST_F(Window, StateAtStart)
{
    EXPECT_EQ(window->windowTitle(), QStringLiteral("产品原型服务器"));
    EXPECT_EQ(window->size(), QSize(720, 800));
    EXPECT_EQ(find<QLineEdit>("port")->text(), "8080");
    EXPECT_EQ(find<QLineEdit>("dir_field")->text(), "");
    EXPECT_EQ(find<QLineEdit>("bak_dir_field")->text(), "");
    EXPECT_TRUE(find<QLineEdit>("dir_field")->isReadOnly());
    EXPECT_EQ(rows(), 0);
    const char *headings[] = {"服务", "网址", "原型路径", "端口"};
    for (int c = 0; c < 4; ++c)
        EXPECT_EQ(table()->model()->headerData(c, Qt::Horizontal).toString(), QString::fromUtf8(headings[c]));
    // Widths are counted in the digit 0 of the table's own font, so the check holds whatever font
    // the machine has: the path column is 25 of them.
    const int zero = table()->fontMetrics().horizontalAdvance(QLatin1Char('0'));
    EXPECT_EQ(table()->columnWidth(2), 25 * zero);
    EXPECT_EQ(table()->horizontalHeader()->sectionResizeMode(0), QHeaderView::Fixed);
    QApplication::processEvents();
    // The events processed just before let the layout settle; the visible height then has to hold
    // at least 24 rows of the default height.
    EXPECT_GE(table()->viewport()->height() / table()->verticalHeader()->defaultSectionSize(), 24);
    const std::pair<const char *, const char *> buttons[] = {
        {"dir", "选择路径"}, {"run", "启动原型服务"}, {"close", "关闭全部服务"},
        {"bak_dir", "选择路径"}, {"backup", "备份"}, {"recover", "恢复"}};
    for (const auto &[key, text] : buttons) {
        EXPECT_EQ(find<QPushButton>(key)->text(), QString::fromUtf8(text)) << key;
        EXPECT_EQ(find<QPushButton>(key)->font().pointSize(), 12) << key;
    }
    // Counts the labels set at 16 points, the two section headings, without depending on their
    // names.
    int big_labels = 0;
    for (QLabel *label : window->findChildren<QLabel *>())
        big_labels += label->font().pointSize() == 16;
    EXPECT_EQ(big_labels, 2);
}

TEST_F(Window, FolderChoosersFillTheirFieldAndRaiseNoEvent)
{
    seam().choose_folder = [](QWidget *) { return QStringLiteral("/tmp/原型 one"); };
    find<QPushButton>("dir")->click();
    EXPECT_EQ(find<QLineEdit>("dir_field")->text(), QStringLiteral("/tmp/原型 one"));
    // An empty string is how a cancelled folder dialog comes back. The field has to keep the
    // folder chosen before.
    seam().choose_folder = [](QWidget *) { return QString(); }; // cancelled
    find<QPushButton>("dir")->click();
    EXPECT_EQ(find<QLineEdit>("dir_field")->text(), QStringLiteral("/tmp/原型 one"));
    seam().choose_folder = [](QWidget *) { return QStringLiteral("/tmp/bak"); };
    find<QPushButton>("bak_dir")->click();
    EXPECT_EQ(find<QLineEdit>("bak_dir_field")->text(), QStringLiteral("/tmp/bak"));
    EXPECT_TRUE(boxes.empty());
    // The same folder as the form reports it to the code that handles events, not just as text in
    // the field.
    EXPECT_EQ(current_values().value("bak_dir").toString(), QStringLiteral("/tmp/bak"));
}

TEST_F(Window, StartWithNoFolderChosenShowsTheRowAndTheConfirmation)
{
    const int port = free_port();
    // Standard output is part of the behaviour checked: the chosen folder is printed on a line of
    // its own. Capturing has to end before the assertions, so that their own messages are not
    // swallowed.
    testing::internal::CaptureStdout();
    start_on(QString::number(port));
    const std::string console_text = testing::internal::GetCapturedStdout();

    const QString folder = QString::fromStdString(default_prototype_folder());
    const QString address = QString::fromStdString(get_computers_ip());
    EXPECT_NE(console_text.find(folder.toStdString() + "\n"), std::string::npos);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].title, QStringLiteral("❤❤❤❤❤"));
    EXPECT_EQ(boxes[0].text, "serving at: " + address + ":" + QString::number(port)
                                 + "\nprototypes directory: " + folder
                                 + "\n\"如你的原型由plorin生成，请在地址后加上'/start.html'以保证浏览体验\"");
    EXPECT_TRUE(boxes[0].on_top);
    // Renamed as soon as the worker is launched, before the confirmation.
    EXPECT_EQ(boxes[0].start_button, QStringLiteral("再启动一个"));
    ASSERT_EQ(rows(), 1);
    // The columns are port, address, folder and port again, the same four values in the same order
    // as a saved row.
    EXPECT_EQ(cell(0, 0), QString::number(port));
    EXPECT_EQ(cell(0, 1), address + ":" + QString::number(port));
    EXPECT_EQ(cell(0, 2), folder);
    EXPECT_EQ(cell(0, 3), QString::number(port));
    // table_row holds the data and the table shows it; both have to have grown by one.
    EXPECT_EQ(table_row.size(), 1u);
    EXPECT_EQ(find<QPushButton>("run")->text(), QStringLiteral("再启动一个"));
    // The row alone does not prove a server, so the port is tried as well.
    EXPECT_TRUE(port_accepts(port));
}

TEST_F(Window, ASecondStartOnTheSamePortGetsARandomFreePort)
{
    const int port = free_port();
    start_on(QString::number(port));
    start_on(QString::number(port));
    ASSERT_EQ(rows(), 2);
    // The second start does not fail. The port is known to be used by this program, so another is
    // drawn from 1025 to 65534, and all three places that show it have to agree.
    const int second = cell(1, 0).toInt();
    EXPECT_NE(second, port);
    EXPECT_GE(second, 1025);
    EXPECT_LE(second, 65534);
    EXPECT_EQ(cell(1, 3), cell(1, 0));
    EXPECT_TRUE(cell(1, 1).endsWith(":" + cell(1, 0)));
    EXPECT_TRUE(port_accepts(second));
    // The last box is the ordinary confirmation, not an error, so the change of port is no failure
    // to the designer.
    EXPECT_EQ(boxes.back().title, QStringLiteral("❤❤❤❤❤"));
}

TEST_F(Window, PortTextThatIsNoIntegerShowsTheErrorBox)
{
    start_on("abc");
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].title, QStringLiteral("⚠️"));
    EXPECT_EQ(boxes[0].text, QStringLiteral("错误：端口号不是整数：'abc'") + START_ERROR_TAIL);
    EXPECT_TRUE(boxes[0].on_top);
    EXPECT_EQ(rows(), 0);
    // The text is refused before a worker is launched, so the registry stays empty too, not just
    // the table.
    EXPECT_TRUE(SERVERS.isEmpty());
}

TEST_F(Window, APortHeldByAnotherProgramIsReportedWithoutARow)
{
    int holder = -1;
    // A socket of the test itself holds the port through the whole start. This differs from a port
    // the program has used: nothing in the program knows of it, so the worker's failure is
    // reported and no other port is drawn.
    const int port = hold_a_port(holder);

    start_on(QString::number(port));
    ::close(holder);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].title, QStringLiteral("⚠️"));
    // The cause and what to do, in Chinese, with the system's own text after it.
    EXPECT_TRUE(boxes[0].text.startsWith(QStringLiteral("错误：端口 %1 已被其他程序占用，请换一个端口（%2）").arg(port).arg(QString::fromStdString(port_in_use_text()))))
        << boxes[0].text.toStdString();
    EXPECT_TRUE(boxes[0].text.endsWith(START_ERROR_TAIL));
    EXPECT_EQ(rows(), 0);
}

TEST_F(Window, StopAsksFirstAndOnlyOKStopsTheServer)
{
    const int port = free_port();
    start_on(QString::number(port));
    ASSERT_EQ(rows(), 1);
    // Forgets the confirmation of the start, so that the counts below begin at zero.
    boxes.clear();

    // One answer for the first question. When the row is clicked a second time the queue is empty,
    // and an empty queue presses OK.
    answers = {answer::title_bar_close};
    testing::internal::CaptureStdout();
    click_row(0);
    std::string console_text = testing::internal::GetCapturedStdout();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].title, QStringLiteral("⚠️是否要关闭此服务？⚠️"));
    EXPECT_EQ(boxes[0].text, QStringLiteral("点击'OK'按钮将关闭此该项原型服务，原链接将失效。如需重新启用，需手动重启服务。关闭此窗口将不进行任何操作"));
    // The answer of the box is printed: "None" when it was closed without its button, "OK" when
    // the button was pressed.
    EXPECT_NE(console_text.find("None\n"), std::string::npos);
    EXPECT_EQ(rows(), 1);
    EXPECT_TRUE(port_accepts(port));

    // The same row again, already selected: the stop is asked again.
    testing::internal::CaptureStdout();
    click_row(0);
    console_text = testing::internal::GetCapturedStdout();
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_NE(console_text.find("OK\n"), std::string::npos);
    EXPECT_NE(console_text.find("已关闭服务: " + std::to_string(port) + "\n"), std::string::npos);
    EXPECT_EQ(rows(), 0);
    EXPECT_TRUE(table_row.empty());
    // The worker stays in the registry after its row has gone, so its process can still be waited
    // for here.
    QProcess *worker = SERVERS.value(QString::number(port));
    ASSERT_NE(worker, nullptr);
    worker->waitForFinished(3000);
    EXPECT_TRUE(port_stops_accepting(port));

    // The port stays used: asking for it again gives a random one.
    start_on(QString::number(port));
    // The worker has ended and the port would be free, but it is still in the list of used ports,
    // so the new server is given another one.
    ASSERT_EQ(rows(), 1);
    EXPECT_NE(cell(0, 0).toInt(), port);
}

TEST_F(Window, EnterOrDeleteOnASelectedRowStopsLikeAClickAndArrowsOnlyMove)
{
    // Port 0 leaves the choice to the start, so the ports in use are read from the table
    // afterwards.
    start_on("0");
    start_on("0");
    ASSERT_EQ(rows(), 2);
    const QString second_port = cell(1, 0);
    boxes.clear();

    // Down, up and down again end on the second row, index 1. None of the moves may open a box,
    // although the selection changes with each of them.
    press(Qt::Key_Down);
    press(Qt::Key_Up);
    press(Qt::Key_Down);
    EXPECT_TRUE(boxes.empty()) << "browsing the list asked to stop a server";
    EXPECT_EQ(current_values().value("alive_servers").toList(), QVariantList{1});

    // Return asks and is dismissed, so both rows stay and the second one is still selected for the
    // Delete that follows.
    answers = {answer::title_bar_close};
    press(Qt::Key_Return);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].title, QStringLiteral("⚠️是否要关闭此服务？⚠️"));
    EXPECT_EQ(rows(), 2);

    press(Qt::Key_Delete);
    ASSERT_EQ(boxes.size(), 2u);
    ASSERT_EQ(rows(), 1);
    // The row that went was the selected second one, not the first: its port is no longer shown.
    EXPECT_NE(cell(0, 0), second_port);

    // The stop has cleared the selection, so the remaining row has to be selected before the Enter
    // of the number pad can act on it.
    press(Qt::Key_Space); // selects the row that is left
    press(Qt::Key_Enter);
    EXPECT_EQ(boxes.size(), 3u);
    EXPECT_EQ(rows(), 0);
}

// A stopped row takes its selection with it: Enter a moment later must not stop the server that
// moved up into its place.
TEST_F(Window, TheSelectionGoesWithAStoppedRow)
{
    start_on("0");
    start_on("0");
    ASSERT_EQ(rows(), 2);
    const QString second_port = cell(1, 0);
    boxes.clear();
    click_row(0);
    ASSERT_EQ(boxes.size(), 1u);
    ASSERT_EQ(rows(), 1);
    EXPECT_EQ(cell(0, 0), second_port);
    // Had the selection stayed at index 0, it would now point to the second server, which has
    // moved up, and the Return below would ask to stop it.
    EXPECT_TRUE(current_values().value("alive_servers").toList().isEmpty());
    press(Qt::Key_Return);
    EXPECT_EQ(boxes.size(), 1u) << "asked to stop a server nobody chose";
    EXPECT_EQ(rows(), 1);
}

TEST_F(Window, HasItsIconInEverySize)
{
    const QIcon icon = window->windowIcon();
    ASSERT_FALSE(icon.isNull());
    // Each size must be present in the icon itself; a single large picture scaled down would not
    // be listed here.
    for (int size : {16, 32, 48, 256})
        EXPECT_TRUE(icon.availableSizes().contains(QSize(size, size))) << size;
}

TEST_F(Window, TabFollowsTheControlsAsTheyStand)
{
    // The names in the order Tab reaches them. The first one is repeated at the end, which proves
    // that the chain closes after the settings button with nothing in between.
    const char *expected[] = {"dir_field", "dir", "port", "run", "close", "alive_servers",
                              "bak_dir_field", "bak_dir", "backup", "recover", "settings", "dir_field"};
    QWidget *at = find<QWidget>("dir_field");
    for (const char *name : expected) {
        ASSERT_NE(at, nullptr);
        EXPECT_EQ(at->objectName().toStdString(), name);
        // The focus chain also holds labels, inner parts of widgets and the window itself. Those
        // that Tab would skip are skipped here: no tab focus, hidden, disabled, or the window.
        do
            at = at->nextInFocusChain();
        while (at && !((at->focusPolicy() & Qt::TabFocus) && at->isVisibleTo(window) && at->isEnabled() && at != window));
    }
}

TEST_F(Window, BoxesOpenOverTheWindow)
{
    // Moved to a place of its own, so a box centred on the screen could not pass for one centred
    // on the window.
    window->move(40, 30);
    start_on("0");
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].owner, window);
    // The distance is the sum of the horizontal and vertical offsets of the two centres; up to 40
    // pixels are allowed for frames and rounding.
    const QPoint off = boxes[0].center - window->frameGeometry().center();
    EXPECT_LE(off.manhattanLength(), 40) << "box centred at " << boxes[0].center.x() << "," << boxes[0].center.y();
}

TEST(QtTexts, TheFolderDialogSpeaksChinese)
{
    install_qt_translations(*QCoreApplication::instance());
    QFileDialog dialog;
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setOption(QFileDialog::DontUseNativeDialog); // Qt's own dialog, whose texts are ours to check
    auto *buttons = dialog.findChild<QDialogButtonBox *>();
    ASSERT_NE(buttons, nullptr);
    EXPECT_EQ(buttons->button(QDialogButtonBox::Cancel)->text(), QStringLiteral("取消"));
    // Chinese, perhaps with a keyboard mnemonic such as "(&C)" after it.
    const QRegularExpression chinese(QStringLiteral("^[\\x{4e00}-\\x{9fff}]+(\\(&[A-Z]\\))?[:：]?$"));
    // The exact wording of this button is left to Qt's translation, so it is only required to be
    // in Chinese. The Cancel button above is compared word for word.
    const QString choose = buttons->button(QDialogButtonBox::Open)->text();
    EXPECT_TRUE(chinese.match(choose).hasMatch()) << choose.toStdString();
    const QString look_in = dialog.findChild<QLabel *>("lookInLabel")->text();
    EXPECT_TRUE(chinese.match(look_in).hasMatch()) << look_in.toStdString();
}

TEST_F(Window, AStopWithoutARowOrRegistryEntryChangesNothing)
{
    table_row.emplace_back(1, "x:1", "/nowhere", 1); // a row without a worker
    table_changed();
    // Events go straight to dispatch() here, without the widgets: first a selection with nothing
    // in it, then row 5 of a table with one row. Neither may touch the list.
    EXPECT_TRUE(dispatch("alive_servers", form_values{{"alive_servers", QVariantList{}}}));
    EXPECT_EQ(table_row.size(), 1u);
    EXPECT_TRUE(dispatch("alive_servers", form_values{{"alive_servers", QVariantList{5}}}));
    EXPECT_EQ(table_row.size(), 1u);
    // Row 0 exists but has no worker behind it. The box is answered with OK and the row goes, with
    // no process to end.
    EXPECT_TRUE(dispatch("alive_servers", form_values{{"alive_servers", QVariantList{0}}}));
    EXPECT_TRUE(table_row.empty());
    // The result says whether the window stays open: an unknown event is accepted and changes
    // nothing, and of the events sent here only "close" gives false.
    EXPECT_TRUE(dispatch("something else", {}));
    EXPECT_FALSE(dispatch("close", {}));
}

TEST_F(Window, AWorkerKilledFromOutsideIsMarkedNotRunning)
{
    const int port = free_port();
    start_on(QString::number(port));
    ASSERT_EQ(rows(), 1);
    const QString folder_text = cell(0, 2);
    ::kill(pid_t(SERVERS.value(QString::number(port))->processId()), SIGKILL);
    // The death of the process is noticed through the event loop, so it is waited for, up to three
    // seconds, before the row is read.
    wait_until([port] { return !is_server_running(QString::number(port)); }, 3000);
    QApplication::processEvents();
    ASSERT_EQ(rows(), 1);
    EXPECT_EQ(cell(0, 0), QString::number(port));
    EXPECT_EQ(cell(0, 2), folder_text);
    // The row stays with its port and folder, so the designer can see what has stopped. Only its
    // tooltip and text colour tell that it is not running.
    EXPECT_TRUE(tip(0).startsWith(QStringLiteral("未运行："))) << tip(0).toStdString();
    EXPECT_NE(shown(0, 0, Qt::ForegroundRole).value<QColor>(), table()->palette().color(QPalette::Text));
}

TEST_F(Window, CloseAllEndsTheWindowAndEveryWorker)
{
    const int first = free_port(), second = free_port();
    start_on(QString::number(first));
    start_on(QString::number(second));
    ASSERT_EQ(rows(), 2);
    find<QPushButton>("close")->click();
    EXPECT_FALSE(window->isVisible());
    // The button closes the window. Ending the workers is the next step of the program's exit,
    // done here by hand, and then both ports have to fall silent.
    end_all_servers(); // what the program does once the window has closed
    EXPECT_TRUE(port_stops_accepting(first));
    EXPECT_TRUE(port_stops_accepting(second));
}

// Backup and restore, with real workers.
class Backup : public Window {
protected:
    // Two folders, one for the saved list and one with the site. The site's name has a space,
    // Chinese characters and an apostrophe, and the apostrophe decides which quotes the saved list
    // puts around it.
    std::string bak = make_temp_dir();
    std::string site = make_temp_dir() + "/原型 it's";

    void SetUp() override
    {
        Window::SetUp();
        std::filesystem::create_directories(site);
        write_file(site + "/start.html", "restored page");
        find<QLineEdit>("bak_dir_field")->setText(QString::fromStdString(bak));
    }
    void TearDown() override
    {
        // The base class ends the workers first, since they serve from the site. The site lies one
        // level below its temp folder, hence the parent is what gets removed.
        Window::TearDown();
        std::filesystem::remove_all(bak);
        std::filesystem::remove_all(std::filesystem::path(site).parent_path());
    }
    QString cache() { return QString::fromStdString(bak) + "/plorin.cache"; }
    // Starts a server of the fixture's folder on a free port, as the designer does; its port.
    int start_site()
    {
        find<QLineEdit>("dir_field")->setText(QString::fromStdString(site));
        const int port = free_port();
        start_on(QString::number(port));
        return port;
    }
};

TEST_F(Backup, BackupThenRestoreInAFreshWindowRestartsTheServers)
{
    find<QLineEdit>("dir_field")->setText(QString::fromStdString(site));
    const int first = free_port(), second = free_port();
    start_on(QString::number(first));
    start_on(QString::number(second));
    ASSERT_EQ(table_row.size(), 2u);
    boxes.clear();
    // Live reload is no part of the saved list: the file below is the same, and the restored
    // server serves its page as it is.
    tell_option(SERVERS.value(QString::number(first)), folder_option::live_reload, true);

    // Capturing starts after both servers are up, so the text holds the backup's output and none
    // of the starts'.
    testing::internal::CaptureStdout();
    find<QPushButton>("backup")->click();
    const std::string console_text = testing::internal::GetCapturedStdout();
    // The question before overwriting comes first and the result second, so the order in boxes is
    // fixed.
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(boxes[0].title.toUtf8(), QByteArray("进行备份\xef\xb8\x8f"));
    EXPECT_EQ(boxes[0].text, QStringLiteral("点击'OK'将覆盖旧备份文件。关闭此窗口将不进行任何操作"));
    EXPECT_FALSE(boxes[0].on_top);
    EXPECT_EQ(boxes[1].title, QStringLiteral("备份成功"));
    EXPECT_EQ(boxes[1].text, QStringLiteral("备份成功，路径：") + cache());
    // The output shows the answer of the box, then the event with the form's values written as a
    // Python dictionary. The path stands in double quotes, since it contains an apostrophe.
    EXPECT_NE(console_text.find("OK\nbackup {'dir': \"" + site + "\", 'port': '"), std::string::npos) << console_text;
    EXPECT_NE(console_text.find("\nready\n"), std::string::npos);
    const std::string address = get_computers_ip();
    // The exact text of the saved list: one bracketed row per server with port, address, folder
    // and port. The address is in single quotes and the folder in double quotes, by the same rule
    // as above. Files saved earlier have to stay readable, so the form must not drift.
    EXPECT_EQ(read_file(cache().toStdString()),
              "[[" + std::to_string(first) + ", '" + address + ":" + std::to_string(first) + "', \"" + site + "\", "
                  + std::to_string(first) + "], [" + std::to_string(second) + ", '" + address + ":"
                  + std::to_string(second) + "', \"" + site + "\", " + std::to_string(second) + "]]");

    // The program ends, and a new one restores.
    end_all_servers();
    // A new process would start with no used ports. Without this the restore could not bring the
    // servers back on the ports they had.
    USED_PORT.clear();
    EXPECT_TRUE(port_stops_accepting(first));
    EXPECT_TRUE(port_stops_accepting(second));
    window = build_window();
    window->show();
    find<QLineEdit>("bak_dir_field")->setText(QString::fromStdString(bak));
    boxes.clear();
    find<QPushButton>("recover")->click();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].title, QStringLiteral("备份恢复成功"));
    EXPECT_EQ(boxes[0].text, QStringLiteral("备份恢复成功\n注意：由于无法确定恢复前端口的占用情况，请手动检查各个地址是否仍然有效。如果失效请手动添加，更换端口即可"));
    ASSERT_EQ(rows(), 2);
    EXPECT_EQ(cell(1, 0), QString::number(second));
    EXPECT_EQ(cell(1, 2), QString::fromStdString(site));
    // Both pages come from the saved ports, so the restore launched workers and did not merely
    // fill the table.
    EXPECT_EQ(body_of(http_get(first, "/start.html")), "restored page");
    EXPECT_EQ(body_of(http_get(second, "/start.html")), "restored page");
    EXPECT_TRUE(tip(0).endsWith(QStringLiteral("自动刷新：未开启"))) << tip(0).toStdString();

    // Restoring again changes nothing: those servers run and are shown already.
    find<QPushButton>("recover")->click();
    EXPECT_EQ(rows(), 2);
    // Still two used ports after the second restore: servers already running are neither started
    // again nor counted again.
    EXPECT_EQ(USED_PORT.size(), 2u);
}

TEST_F(Backup, ACancelledBackupWritesNothingAndAFailedOneSaysSo)
{
    answers = {answer::title_bar_close};
    testing::internal::CaptureStdout();
    find<QPushButton>("backup")->click();
    const std::string console_text = testing::internal::GetCapturedStdout();
    EXPECT_EQ(boxes.size(), 1u);
    // The event is printed even after a dismissed question, so the check that counts is the one
    // that finds no file.
    EXPECT_NE(console_text.find("None\nbackup {"), std::string::npos) << console_text;
    EXPECT_FALSE(std::filesystem::exists(cache().toStdString()));

    // A folder that does not exist makes the writing fail after the designer has said OK.
    find<QLineEdit>("bak_dir_field")->setText(QString::fromStdString(bak) + "/missing");
    testing::internal::CaptureStdout();
    find<QPushButton>("backup")->click();
    const std::string failed_text = testing::internal::GetCapturedStdout();
    EXPECT_NE(failed_text.find("\nerror:"), std::string::npos) << failed_text;
    // One box from the dismissed backup, then the question and the failure of this one, so the
    // failure is at index 2.
    ASSERT_EQ(boxes.size(), 3u);
    EXPECT_EQ(boxes[2].title, QStringLiteral("备份失败"));
}

TEST_F(Backup, WithoutAFolderTheProgramFolderIsUsed)
{
    find<QLineEdit>("bak_dir_field")->setText("");
    const QString path = server_list_path("");
    EXPECT_EQ(path, QString::fromStdString(program_folder()) + "/plorin.cache");
    find<QPushButton>("backup")->click();
    // An empty table still writes a file, an empty list, and the restore below accepts it as a
    // success with no rows.
    EXPECT_EQ(read_file(path.toStdString()), "[]");
    // Restoring that empty list shows the success box and no rows.
    find<QPushButton>("recover")->click();
    EXPECT_EQ(boxes.back().title, QStringLiteral("备份恢复成功"));
    EXPECT_EQ(rows(), 0);
    // This file lies in the program's folder, outside the temp folders that TearDown removes. Left
    // there, it would be found by a later restore that names no folder.
    std::filesystem::remove(path.toStdString());
}

TEST_F(Backup, RestoreWithoutAFileDoesNothingVisible)
{
    find<QPushButton>("recover")->click();
    EXPECT_TRUE(boxes.empty());
    EXPECT_EQ(rows(), 0);
}

TEST_F(Backup, AHandEditedFileShowsTheFailureAndLaunchesNothing)
{
    const int port = free_port();
    // A complete row that could be started, followed by text that does not belong to a list. The
    // file is refused as a whole: the readable row must not be launched on the way to the error.
    write_file(cache().toStdString(), "[[" + std::to_string(port) + ", 'a:1', '/tmp', " + std::to_string(port)
                                         + "]]; __import__('os')");
    find<QPushButton>("recover")->click();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].title, QStringLiteral("💣备份恢复失败💣"));
    EXPECT_TRUE(boxes[0].text.startsWith(QStringLiteral("备份恢复失败💣💣💣错误：备份文件格式错误"))) << boxes[0].text.toStdString();
    EXPECT_TRUE(SERVERS.isEmpty());
    EXPECT_EQ(rows(), 0);
}

TEST_F(Backup, RestoreKeepsShownRowsAndMarksAServerWhosePortIsTaken)
{
    const int running = free_port();
    start_on(QString::number(running)); // the default folder, already shown
    int holder = -1;
    // The port is held by the test's own socket until the restore is over, so the saved server
    // cannot start on it.
    const int taken = hold_a_port(holder);
    const std::vector<server_row> saved{{taken, "10.0.0.9:" + QString::number(taken), QString::fromStdString(site), taken}};
    // Writes the list directly, without the window. The address put in is out of date, which the
    // check on the address column below depends on.
    ASSERT_EQ(cached(saved, cache()), "ready");
    boxes.clear();

    find<QPushButton>("recover")->click();
    ::close(holder);
    ASSERT_EQ(boxes.size(), 1u);
    // One server that does not start does not make the restore a failure. The box says success and
    // adds the port with its reason.
    EXPECT_EQ(boxes[0].title, QStringLiteral("备份恢复成功"));
    EXPECT_TRUE(boxes[0].text.contains(QStringLiteral("端口 %1：端口 %1 已被其他程序占用，请换一个端口（%2）").arg(taken).arg(QString::fromStdString(port_in_use_text()))))
        << boxes[0].text.toStdString();
    // The server that was running keeps the first row, and the saved one is added after it, marked
    // as not running.
    ASSERT_EQ(rows(), 2);
    EXPECT_EQ(cell(0, 0), QString::number(running));
    EXPECT_EQ(cell(1, 0), QString::number(taken));
    // The address is this computer's now, not the stale one from the file.
    EXPECT_EQ(cell(1, 1), QString::fromStdString(get_computers_ip()) + ":" + QString::number(taken));
    EXPECT_TRUE(tip(1).startsWith(QStringLiteral("未运行：")));
    EXPECT_FALSE(tip(0).startsWith(QStringLiteral("未运行：")));
    // The next backup still saves the row that did not start.
    find<QPushButton>("backup")->click();
    EXPECT_EQ(read_server_list_file(cache()).size(), 2u);
}

// Sharing a server: the row's context menu, its QR code, and who has been looking.
class Sharing : public Window {
protected:
    std::vector<std::pair<QString, bool>> menu_items; // text, enabled
    QString choose;                                    // the item to pick; empty: dismiss
    std::vector<QUrl> opened;

    void SetUp() override
    {
        Window::SetUp();
        // Takes the place of showing the menu. It notes each item's text and whether it can be
        // used, and returns the one named in choose, or null as if the menu had been dismissed.
        // The list is emptied first, so it describes the latest menu.
        seam().run_menu = [this](QMenu &menu, const QPoint &) -> QAction * {
            menu_items.clear();
            QAction *picked = nullptr;
            for (QAction *action : menu.actions()) {
                if (action->isSeparator())
                    continue;
                menu_items.emplace_back(action->text(), action->isEnabled());
                if (action->text() == choose)
                    picked = action;
            }
            return picked;
        };
        // Links meant for the browser are collected, so no browser opens during the tests.
        seam().open_url = [this](const QUrl &link) { opened.push_back(link); };
    }

};

// Private links, with a real worker: two people invited, one opens their link, the folder is
// exported again, and the tooltip tells who has seen the latest version; after the program is
// started again and the list restored, the same links work, and a withdrawn one never does.
class Private : public Backup {
protected:
    // Names given to the invitation prompt, one for each time it asks. With none left the answer
    // is an empty name.
    std::deque<QString> names;
    QString picked_menu, picked_item; // a person's submenu and the item in it

    void SetUp() override
    {
        Backup::SetUp();
        seam().ask_for_name = [this](QWidget *) {
            const QString name = names.empty() ? QString() : names.front();
            if (!names.empty())
                names.pop_front();
            return name;
        };
        // Searches two levels. With no submenu named, the item is looked for in the menu itself;
        // otherwise in the submenu with that text, which is how an invited person's own items are
        // reached.
        seam().run_menu = [this](QMenu &menu, const QPoint &) -> QAction * {
            for (QAction *action : menu.actions()) {
                if (picked_menu.isEmpty() && action->text() == picked_item)
                    return action;
                if (action->menu() && action->text() == picked_menu) {
                    for (QAction *inner : action->menu()->actions()) {
                        if (inner->text() == picked_item)
                            return inner;
                    }
                }
            }
            return nullptr;
        };
    }

    // Chooses one item from a row's menu by its text. An empty submenu name means the item is in
    // the row's menu itself. What the item does has been done on return, apart from what a worker
    // has yet to hear.
    void pick(int row, const QString &menu, const QString &item)
    {
        picked_menu = menu;
        picked_item = item;
        right_click_row(row);
    }
    // Hides the version of the base class that takes a row; the tests of this class read the first
    // row.
    QString tip() { return Window::tip(0); }
    // Workers are told of changes over standard input. When the worker is another executable, a
    // Windows build under Wine, that does not arrive, so tests built on it ask here first and
    // skip.
    static bool stdin_reaches_worker() { return worker_executable() == program_executable(); }
    // The key in an invited person's link, read from the program's own record of the site, or an
    // empty string if the name is not invited. The folder must have such a record already, since
    // the pointer is used without a check.
    std::string key_of(const QString &name)
    {
        for (const invited_person &person : private_folder_of(QString::fromStdString(site))->people) {
            if (person.name == name)
                return person.key.toStdString();
        }
        return {};
    }
    // The status for a link's key, once the worker has heard of the change (bounded).
    int status_becomes(int port, const std::string &target, int expected)
    {
        int status = 0;
        // The status is assigned inside the condition, so the last one seen is returned even when
        // the wait runs out, and the failed expectation shows what the server really answered. It
        // asks about every 50 ms for up to five seconds.
        wait_until([&] { return (status = status_of(http_get(port, target))) == expected; }, 5000, 50);
        return status;
    }
};

TEST_F(Private, InvitedPeopleHaveLinksOfTheirOwnAndTheTooltipTellsWhoHasSeenTheLatestExport)
{
    if (worker_executable() != program_executable())
        GTEST_SKIP() << "commands on standard input: test_windows drives them through Windows pipes";
    const int port = start_site();
    ASSERT_EQ(rows(), 1);
    EXPECT_EQ(status_of(http_get(port, "/start.html")), 200) << "open until the designer asks";

    pick(0, {}, QStringLiteral("仅限受邀的人访问"));
    EXPECT_EQ(status_becomes(port, "/start.html", 403), 403);
    EXPECT_TRUE(tip().contains(QStringLiteral("还没有邀请任何人"))) << tip().toStdString();
    // The two names are used up by the two invitations below, in this order.
    names = {QStringLiteral("张三"), QStringLiteral("李四")};
    pick(0, {}, QStringLiteral("邀请…"));
    pick(0, {}, QStringLiteral("邀请…"));
    const std::string zhang = key_of(QStringLiteral("张三")), li = key_of(QStringLiteral("李四"));
    // Both keys are 32 characters. The check also makes sure the people were found, as an unknown
    // name would give an empty string.
    ASSERT_EQ(zhang.size(), 32u);
    ASSERT_EQ(li.size(), 32u);

    // Each person's link, from their own submenu, as today's link is offered.
    boxes.clear();
    pick(0, QStringLiteral("张三"), QStringLiteral("复制链接"));
    const QString zhang_link = QGuiApplication::clipboard()->text();
    // The link is the address in the row with the start page and the person's key as a query. The
    // QR code of the second person below has to carry that person's key and not this one.
    EXPECT_EQ(zhang_link, QStringLiteral("http://%1/start.html?key=%2").arg(cell(0, 1), QString::fromStdString(zhang)));
    pick(0, QStringLiteral("李四"), QStringLiteral("显示二维码"));
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_TRUE(boxes[0].text.endsWith(QString::fromStdString("?key=" + li)));

    std::vector<QString> told;
    seam().show_tray_message = [&](const QString &, const QString &text) { told.push_back(text); };
    EXPECT_EQ(status_becomes(port, "/start.html?key=" + zhang, 200), 200);
    // A visit travels from the worker to the window by itself, after the page has been answered,
    // so the tooltip has to be waited for.
    wait_until([&] { return tip().contains(QStringLiteral("看过最新版")); }, 5000);
    EXPECT_EQ(told, std::vector<QString>{QStringLiteral("张三 打开了最新导出的版本")}) << "once, the first time";
    // The hook above refers to a local vector, so it is replaced as soon as the messages have been
    // judged.
    seam().show_tray_message = [](const QString &, const QString &) {};
    const QString seen = tip();
    // The form of a tooltip line: the name, hours and minutes, and whether the latest version was
    // seen. The time itself varies, so digits are matched.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("\n张三：\\d\\d:\\d\\d 看过最新版")).match(seen).hasMatch()) << seen.toStdString();
    EXPECT_TRUE(seen.contains(QStringLiteral("\n李四：还没打开过"))) << seen.toStdString();
    EXPECT_FALSE(seen.contains(QString::fromStdString(zhang)) || seen.contains(QString::fromStdString(li))) << "no key in a tooltip";

    // A new export: 张三 saw the version before it.
    wait_until([] { return false; }, 1100);
    // The pause of 1.1 seconds before this puts the new export clearly after the first visit, so
    // that visit counts as one to the old version.
    write_file(site + "/start.html", "exported again");
    wait_until([&] { return tip().contains(QStringLiteral("看的是旧版")); }, 5000);
    EXPECT_TRUE(QRegularExpression(QStringLiteral("\n张三：\\d\\d:\\d\\d，看的是旧版")).match(tip()).hasMatch()) << tip().toStdString();
    // The second person comes only after the new export, so the tooltip must tell the two apart:
    // one saw the old version and the other the latest.
    EXPECT_EQ(body_of(http_get(port, "/start.html?key=" + li)), "exported again");
    wait_until([&] { return tip().contains(QStringLiteral("李四：")) && !tip().contains(QStringLiteral("李四：还没")); }, 5000);
    EXPECT_TRUE(QRegularExpression(QStringLiteral("\n李四：\\d\\d:\\d\\d 看过最新版")).match(tip()).hasMatch()) << tip().toStdString();

    // Withdrawn, at once and for good.
    pick(0, QStringLiteral("张三"), QStringLiteral("取消邀请"));
    EXPECT_EQ(status_becomes(port, "/start.html?key=" + zhang, 403), 403);
    EXPECT_FALSE(tip().contains(QStringLiteral("张三")));

    // Kept in the database, which is the user's alone, and no longer with the withdrawn key.
    const std::string store = program_database_file().toStdString();
    // Masked with all permission bits and compared exactly: reading and writing for the owner,
    // nothing for the group or for others.
    EXPECT_EQ(std::filesystem::status(store).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    // Read from storage and not from the window's memory, to prove that the withdrawal was written
    // down. The record as JSON has to contain the second person's key and no trace of the first
    // one's.
    const folder_records kept = read_folder_records(folder_setting::invited, seam().files.private_store);
    ASSERT_EQ(kept.records.size(), 1u);
    EXPECT_FALSE(QJsonDocument(kept.records[0]).toJson().contains(QByteArray::fromStdString(zhang)));
    EXPECT_TRUE(QJsonDocument(kept.records[0]).toJson().contains(QByteArray::fromStdString(li)));

    // The program ends and starts again, and restores the list: the same link works.
    find<QPushButton>("backup")->click();
    // Taken before the restart and compared afterwards: the saved list of servers has no place for
    // private folders and must not gain one.
    const std::string cache_before = read_file(cache().toStdString());
    end_all_servers();
    USED_PORT.clear();
    table_row.clear();
    EXPECT_TRUE(port_stops_accepting(port));
    // Drops what is in memory and reads the people from storage again, as a new process would.
    // Without it the restart would prove nothing.
    reload_private_folders();
    window = build_window();
    window->show();
    find<QLineEdit>("bak_dir_field")->setText(QString::fromStdString(bak));
    find<QPushButton>("recover")->click();
    ASSERT_EQ(rows(), 1);
    EXPECT_EQ(status_becomes(port, "/start.html?key=" + li, 200), 200);
    EXPECT_EQ(status_of(http_get(port, "/start.html")), 403) << "private again at once";
    EXPECT_EQ(status_of(http_get(port, "/start.html?key=" + zhang)), 403) << "a withdrawn link never works again";
    EXPECT_TRUE(tip().contains(QStringLiteral("李四："))) << tip().toStdString();
    EXPECT_EQ(read_file(cache().toStdString()), cache_before) << "plorin.cache as it always was";

    // Open again at once, and private again with the same people.
    pick(0, {}, QStringLiteral("仅限受邀的人访问"));
    // Opening the folder does not throw the people away: after closing it again the same key is
    // let in.
    EXPECT_EQ(status_becomes(port, "/start.html", 200), 200);
    pick(0, {}, QStringLiteral("仅限受邀的人访问"));
    EXPECT_EQ(status_becomes(port, "/start.html", 403), 403);
    EXPECT_EQ(status_of(http_get(port, "/start.html?key=" + li)), 200);
}

// A private folder is found however its path is spelled, and invited people that cannot be read
// (the database, or an earlier version's file still to be moved in) make every server start
// closed until the designer decides: the window says so, and what could not be read, which may
// still name who is invited where, is never overwritten or moved.
TEST_F(Private, AFolderThatMayBePrivateNeverStartsOpen)
{
    // The true asks for a record to be made if the folder has none, so that it can be marked
    // private without going through the menu.
    private_folder_of(QString::fromStdString(site), true)->on = true;
    ASSERT_TRUE(save_private_folders());
    reload_private_folders();
    // Names the same folder with "/./" at the end. Compared as plain text it would be an unknown
    // folder and its server would start open.
    find<QLineEdit>("dir_field")->setText(QString::fromStdString(site + "/./"));
    const int spelled = free_port();
    start_on(QString::number(spelled));
    ASSERT_EQ(rows(), 1);
    // (A worker may still be starting when the row comes: the window waits for it a few seconds
    // only, and a Windows worker under Wine on a busy machine takes longer.)
    EXPECT_EQ(status_becomes(spelled, "/start.html", 403), 403) << "the same folder, spelled otherwise";
    end_all_servers();
    table_row.clear();
    table_changed();

    const std::string earlier = seam().files.private_store.toStdString();
    // One way the record of invited people can be unreadable. A null text means that a folder is
    // put where the file belongs.
    struct spoiled_store {
        const char *name;
        const char *file; // the one that cannot be read
        const char *text; // nothing: a folder in its place
    };
    const std::vector<spoiled_store> stores{
        {"an earlier file cut short", "plorin.private", "{\"folders\": [{\"folder\": \"/x\", \"private\": tr"},
        {"an earlier file not the shape it has", "plorin.private", "[1, 2, 3]"},
        {"a folder in the earlier file's place", "plorin.private", nullptr},
        {"a damaged database", "plorin.review", "these are no tables but a designer's notes"},
    };
    for (std::size_t i = 0; i < stores.size(); ++i) {
        const spoiled_store &c = stores[i];
        SCOPED_TRACE(c.name);
        // A database of its own for each case: one that has taken in the people never reads the
        // earlier file again.
        seam().files.database = QString::fromStdString(store_folder + "/case-" + std::to_string(i) + "/plorin.review");
        std::filesystem::create_directories(store_folder + "/case-" + std::to_string(i));
        // Clears what the previous case left in the earlier file's place, be it a file or a
        // folder.
        std::filesystem::remove_all(earlier);
        // Chooses which of the two stores this case spoils, the earlier file or the case's own
        // database. The other one does not exist at that moment.
        const std::string store = std::string(c.file) == "plorin.private" ? earlier : seam().files.database.toStdString();
        if (c.text)
            write_file(store, c.text);
        else
            std::filesystem::create_directory(store);
        // The bytes as they are before the program meets them; a folder has none, which is written
        // as an empty string.
        const std::string spoiled = std::filesystem::is_regular_file(store) ? read_file(store) : std::string();
        reload_private_folders();
        boxes.clear();
        warn_about_unreadable_store();
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_TRUE(boxes[0].text.contains(QStringLiteral("无法读取受邀名单 ") + QString::fromLatin1(c.file))) << boxes[0].text.toStdString();

        const int port = start_site();
        ASSERT_EQ(rows(), 1);
        // With the list unreadable, nobody can tell whether this folder was private, so its server
        // refuses until the designer decides.
        EXPECT_EQ(status_becomes(port, "/start.html", 403), 403) << "closed until the designer decides";
        EXPECT_TRUE(tip().contains(QStringLiteral("无法读取受邀名单"))) << tip().toStdString();

        boxes.clear();
        names = {QStringLiteral("张三")};
        // Inviting somebody would normally save the list. Here a box says that the unreadable
        // store is not overwritten, while the invitation holds for the running program.
        pick(0, {}, QStringLiteral("邀请…"));
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_TRUE(boxes[0].text.contains(QStringLiteral("不会被覆盖"))) << boxes[0].text.toStdString();
        if (stdin_reaches_worker()) {
            EXPECT_EQ(status_becomes(port, "/start.html?key=" + key_of(QStringLiteral("张三")), 200), 200)
                << "invited for this run all the same";
            pick(0, {}, QStringLiteral("仅限受邀的人访问"));
            EXPECT_EQ(status_becomes(port, "/start.html", 200), 200) << "opened by the designer";
        }
        // Byte for byte as before. Where a folder stands in the file's place both sides are empty
        // strings, so for that case the next check, that it still exists, is the one that tells.
        EXPECT_EQ(std::filesystem::is_regular_file(store) ? read_file(store) : std::string(), spoiled) << "never overwritten";
        EXPECT_TRUE(std::filesystem::exists(store)) << "never moved";
        end_all_servers();
        table_row.clear();
        table_changed();
    }
    std::filesystem::remove_all(earlier);
}

// Review remarks with a real worker that runs from a program folder of its own, where it keeps the
// remark database the window reads: the count on the row, the list, the designer's reply, resolve
// and delete, the export for a meeting, and everything kept over a restart and a restore.
class Remarks : public Private {
protected:
    // Holds a worker of its own together with the remark database and the kept versions, which the
    // window and the worker have to find in the same place.
    std::string app = make_temp_dir();
    std::vector<QUrl> opened;
    QString export_to;

    // The versions the site's folder has kept, oldest first.
    std::vector<kept_version> kept_versions() const
    {
        auto opened_store = version_store::open(path_from_utf8(app) / REMARK_STORE_FILE_NAME, path_from_utf8(app) / VERSION_OBJECTS_FOLDER_NAME);
        if (!std::holds_alternative<std::unique_ptr<version_store>>(opened_store))
            return {};
        // Versions are filed under a key derived from the folder's path, and the same function has
        // to be used here as in the program. A store that cannot be opened or read gives an empty
        // list, so callers wait for a count.
        auto kept = std::get<std::unique_ptr<version_store>>(opened_store)->versions(remark_folder_key(path_from_utf8(site)));
        return std::holds_alternative<std::vector<kept_version>>(kept) ? std::get<std::vector<kept_version>>(kept) : std::vector<kept_version>{};
    }

    void SetUp() override
    {
        // Comes first, since the base classes set the worker and the database to their own. The
        // lines after it override both, and the private folders are then read again from the new
        // database.
        Private::SetUp();
        seam().worker_program = QString::fromStdString(worker_in_folder(app));
        seam().files.database = QString::fromStdString(app + "/" + REMARK_STORE_FILE_NAME);
        reload_private_folders();
        seam().open_url = [this](const QUrl &link) { opened.push_back(link); };
        seam().ask_for_reply = [](QWidget *) { return QStringLiteral("好的，下一版改深一些"); };
        seam().ask_export_path = [this](QWidget *, const QString &) { return export_to; };
    }
    void TearDown() override
    {
        // The list of remarks is a window of its own, not a child of the main window, so closing
        // that would leave it open. It is found by name and closed while the workers and the
        // database are still there.
        for (QWidget *top : QApplication::topLevelWidgets()) {
            if (top->objectName() == "remark_list")
                top->close();
        }
        Private::TearDown();
        seam().files.database.clear();
        std::filesystem::remove_all(app);
    }

    // A colleague's remark, as the page's script sends it.
    int remark(int port, const std::string &text)
    {
        // The text is put into the JSON as it is, so callers must not pass quotes or backslashes.
        // The anchor describes a point halfway across an element, in a view of 800 by 600.
        const std::string body = "{\"page\":\"/start.html\",\"text\":\"" + text + "\",\"name\":\"张三\",\"anchor\":"
                                 "{\"selector\":\"#hero\",\"fx\":0.5,\"fy\":0.5,\"px\":10,\"py\":10,\"vw\":800,\"vh\":600}}";
        return status_of(http_exchange(port, "POST /.plorin/remarks HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                                             "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body, 8000));
    }
    // The table of the visible list window, or null if none is open. It is looked up on each call,
    // so no pointer is kept to a list that has been closed.
    QTableWidget *list()
    {
        for (QWidget *top : QApplication::topLevelWidgets()) {
            if (top->objectName() == "remark_list" && top->isVisible())
                return top->findChild<QTableWidget *>("remarks");
        }
        return nullptr;
    }
    // Needs an open list: with none visible, list() gives null and this would follow it.
    QPushButton *list_button(const char *name) { return list()->window()->findChild<QPushButton *>(name); }
    // Waits (bounded) until the row's address cell ends as given.
    bool address_becomes(const QString &ending)
    {
        // The row count is checked first, so a table that is empty for a moment is not read.
        return wait_until([&] { return rows() > 0 && cell(0, 1).endsWith(ending); }, 5000);
    }
};

TEST_F(Remarks, TheDesignerReadsAnswersResolvesDeletesAndExportsThemAndTheyOutliveARestart)
{
    if (!stdin_reaches_worker())
        GTEST_SKIP() << "a Linux window and a Windows worker name folders each their own way (Z:\\tmp against /tmp); "
                        "test_windows has the window and the worker of the Windows build share remarks";
    const int port = start_site();
    ASSERT_EQ(rows(), 1) << (boxes.empty() ? std::string() : boxes.back().text.toStdString());
    EXPECT_EQ(status_of(http_get(port, "/.plorin/review.js")), 404) << "off until the designer asks";
    pick(0, {}, QStringLiteral("收集批注"));
    // The worker hears of the option over standard input, so the script is asked for until it is
    // served; a remark sent before that would be refused.
    ASSERT_TRUE(wait_until([&] { return status_of(http_get(port, "/.plorin/review.js")) == 200; }, 5000));
    ASSERT_EQ(remark(port, "按钮颜色太浅"), 201);
    ASSERT_EQ(remark(port, "<b>标题</b>换行"), 201);
    // The number after the sign is that of remarks still open. It is part of the address cell,
    // which is why the link further down is compared with the text before the first space.
    EXPECT_TRUE(address_becomes(QStringLiteral(" 💬2"))) << cell(0, 1).toStdString();
    EXPECT_TRUE(tip().contains(QStringLiteral("收集批注：2 条待处理"))) << tip().toStdString();

    pick(0, {}, QStringLiteral("查看批注…"));
    ASSERT_NE(list(), nullptr);
    // Newest first, so the remark sent second is in row 0. The columns read here are 0 page, 1
    // name, 3 version, 4 text and 6 state.
    ASSERT_EQ(list()->rowCount(), 2);
    EXPECT_EQ(list()->item(0, 0)->text(), QStringLiteral("/start.html"));
    EXPECT_EQ(list()->item(0, 1)->text(), QStringLiteral("张三"));
    EXPECT_EQ(list()->item(0, 4)->text(), QStringLiteral("<b>标题</b>换行")) << "newest first, as text";
    EXPECT_EQ(list()->item(0, 6)->text(), QStringLiteral("待处理"));
    EXPECT_FALSE(list()->item(0, 3)->text().isEmpty()) << "最新 or 旧版";

    // A new one arrives while the list is open, and the tray tells of it (unless told not to).
    std::vector<QString> told;
    seam().show_tray_message = [&](const QString &title, const QString &) { told.push_back(title); };
    ASSERT_EQ(remark(port, "第三条"), 201);
    EXPECT_TRUE(wait_until([&] { return list()->rowCount() == 3; }, 5000));
    EXPECT_TRUE(address_becomes(QStringLiteral(" 💬3")));
    // Exactly one message for one remark. The hook was set after the first two had arrived, so
    // those are not in it.
    EXPECT_EQ(told, std::vector<QString>{QStringLiteral("新的批注")});

    // With the notice switched off the remark still reaches the open list, and only the message
    // from the tray stays away.
    current_settings().notify_new_remark = false;
    ASSERT_EQ(remark(port, "第四条"), 201);
    EXPECT_TRUE(wait_until([&] { return list()->rowCount() == 4; }, 5000));
    EXPECT_EQ(told.size(), 1u) << "notifications of remarks turned off";
    current_settings().notify_new_remark = true;
    seam().show_tray_message = [](const QString &, const QString &) {};
    // Removes the fourth remark, which is the newest, so three open ones are left for the steps
    // below.
    list()->selectRow(0);
    list_button("delete")->click();
    ASSERT_EQ(list()->rowCount(), 3);

    // The designer answers the newest, resolves it, and deletes the oldest.
    list()->selectRow(0);
    const QString newest = list()->item(0, 4)->text();
    list_button("reply")->click();
    // Asked for as a colleague's page would ask, so the reply is seen to have reached the server
    // and to be marked as the designer's.
    const std::string page_view = body_of(http_get(port, "/.plorin/remarks?page=/start.html"));
    EXPECT_NE(page_view.find("\"kind\":\"designer\""), std::string::npos) << page_view;
    EXPECT_NE(page_view.find("好的，下一版改深一些"), std::string::npos) << page_view;
    // The row is selected anew before each action, since the buttons act on the selection and the
    // list may have been filled again after the last one.
    list()->selectRow(0);
    list_button("resolve")->click();
    // Three remarks with one resolved leave two open. The resolved one moves behind them to row 2,
    // although it is the newest.
    EXPECT_TRUE(address_becomes(QStringLiteral(" 💬2")));
    EXPECT_EQ(list()->item(2, 4)->text(), newest) << "resolved ones last";
    EXPECT_EQ(list()->item(2, 6)->text(), QStringLiteral("已解决"));
    // Rows 0 and 1 are now the open ones, newest first, so row 1 is the oldest remark of all.
    list()->selectRow(1);
    const QString deleted = list()->item(1, 4)->text();
    list_button("delete")->click();
    EXPECT_EQ(list()->rowCount(), 2);
    EXPECT_TRUE(address_becomes(QStringLiteral(" 💬1")));
    EXPECT_EQ(body_of(http_get(port, "/.plorin/remarks?page=/start.html")).find(deleted.toStdString()), std::string::npos);

    // Double-click: the page in the browser at the pin.
    const QPoint first_cell = list()->visualItemRect(list()->item(0, 0)).center();
    // A click and then a double click, as a hand does it. One opened link afterwards shows that
    // the first click alone opens nothing.
    QTest::mouseClick(list()->viewport(), Qt::LeftButton, {}, first_cell);
    QTest::mouseDClick(list()->viewport(), Qt::LeftButton, {}, first_cell);
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_TRUE(opened[0].toString().startsWith(QStringLiteral("http://%1/start.html#plorin-remark=").arg(cell(0, 1).section(' ', 0, 0))))
        << opened[0].toString().toStdString();

    // For the meeting: a CSV that Excel on Chinese Windows opens, and Markdown.
    export_to = QString::fromStdString(app + "/批注.csv");
    list_button("export")->click();
    const std::string csv = read_file(export_to.toStdString());
    // The file starts with a UTF-8 byte order mark, and its lines end with CR and LF. The headings
    // are compared whole, since their order gives the columns their meaning.
    EXPECT_TRUE(csv.starts_with("\xEF\xBB\xBF编号,页面,提出人,身份,时间,版本,状态,页面已改,批注,回复\r\n")) << csv;
    EXPECT_NE(csv.find(",\"张三\",\"访客\","), std::string::npos) << "who is a visitor and who the designer: " << csv;
    EXPECT_NE(csv.find(",\"<b>标题</b>换行\","), std::string::npos) << csv;
    EXPECT_NE(csv.find("\"设计师：好的，下一版改深一些\""), std::string::npos) << csv;
    // The ending of the file's name decides the format: the same button now writes Markdown. There
    // the dot of the page's name is escaped and markup in a remark is turned into entities.
    export_to = QString::fromStdString(app + "/批注.md");
    list_button("export")->click();
    const std::string markdown = read_file(export_to.toStdString());
    EXPECT_NE(markdown.find("## /start\\.html"), std::string::npos) << markdown;
    EXPECT_NE(markdown.find("&lt;b&gt;标题&lt;/b&gt;换行"), std::string::npos) << "markup shown as text: " << markdown;

    // The program ends and starts again, and restores the list: the server collects again, and
    // every remark is there; plorin.cache is as it always was.
    find<QPushButton>("backup")->click();
    const std::string cache_text = read_file(cache().toStdString());
    // That the folder collects remarks is kept in the database, not in the saved list of servers.
    EXPECT_EQ(cache_text.find("review"), std::string::npos);
    end_all_servers();
    USED_PORT.clear();
    table_row.clear();
    EXPECT_TRUE(port_stops_accepting(port));
    window = build_window();
    window->show();
    find<QLineEdit>("bak_dir_field")->setText(QString::fromStdString(bak));
    find<QPushButton>("recover")->click();
    ASSERT_EQ(rows(), 1);
    EXPECT_EQ(status_of(http_get(port, "/.plorin/review.js")), 200) << "it collects again";
    // One open remark, as before the restart: the resolved one is still kept but is not counted.
    EXPECT_TRUE(address_becomes(QStringLiteral(" 💬1")));
    pick(0, {}, QStringLiteral("收集批注"));
    EXPECT_FALSE(folder_option_on(QString::fromStdString(site), folder_option::collect_remarks));
    // Turned off, the script is gone again with status 404, as it was before the option was first
    // chosen.
    EXPECT_TRUE(wait_until([&] { return status_of(http_get(port, "/.plorin/review.js")) == 404; }, 5000)) << "and stops when asked";
}

// After a real re-export (a widget inserted above, one widget's text changed, one removed), the
// list says page by page where the pins stand, with no browser having opened the page since.
TEST_F(Remarks, AfterARealReExportTheListSaysWhereThePinsOfEachPageStand)
{
    if (!stdin_reaches_worker())
        GTEST_SKIP() << "a Linux window and a Windows worker name folders each their own way";
    // Makes a site of three pages with a tool, so the second run below can change it as a new
    // export would: the same pages with other contents.
    ASSERT_TRUE(run_reexport({"make", site, "--pages", "3"}));
    const int port = start_site();
    ASSERT_EQ(rows(), 1);
    pick(0, {}, QStringLiteral("收集批注"));
    ASSERT_TRUE(wait_until([&] { return status_of(http_get(port, "/.plorin/review.js")) == 200; }, 5000));
    // On the page 书架: its third, fourth and eighth widgets.
    for (const char *gid : {"u2", "u3", "u9"}) {
        // The pin is tied to the widget's id, with a null selector. The page's name is
        // percent-encoded, as a browser sends it.
        const std::string body = std::string("{\"page\":\"/%E4%B9%A6%E6%9E%B6.html\",\"text\":\"在 ") + gid
            + "\",\"name\":\"张三\",\"anchor\":{\"gid\":\"" + gid + "\",\"selector\":null,\"fx\":0.5,\"fy\":0.5,\"px\":10,"
              "\"py\":10,\"vw\":800,\"vh\":600}}";
        ASSERT_EQ(status_of(http_exchange(port, "POST /.plorin/remarks HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                                                "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body, 8000)),
                  201);
    }
    pick(0, {}, QStringLiteral("查看批注…"));
    ASSERT_NE(list(), nullptr);
    const auto placed = [&] { return list()->window()->findChild<QLabel *>("pins_after_exports"); };
    EXPECT_TRUE(placed()->text().isEmpty()) << "no export since they were made";

    // One widget goes in above, one gets a new text and one is removed. So the pin on u2 has to be
    // found again, u3 is found with other content, and u9 is not found.
    ASSERT_TRUE(run_reexport({"again", site, "--spread", "1", "--insert", "书架:1", "--text", "书架:4:换了", "--remove", "书架:8"}));
    // The label sums this up for each page and is filled by itself some time after the export, so
    // it is waited for.
    EXPECT_TRUE(wait_until([&] {
        return placed()->text() == QStringLiteral("重新导出后：/书架.html：1 条重新定位，1 条内容已改，1 条找不到原来的位置");
    }, 8000)) << placed()->text().toStdString();
    for (int row = 0; row < list()->rowCount(); ++row) {
        const QString text = list()->item(row, 4)->text(), state = list()->item(row, 6)->text(), version = list()->item(row, 3)->text();
        SCOPED_TRACE(text.toStdString());
        // Only the remark on u3 is about an old version, as the text it speaks of has changed. The
        // other two do not count as outdated, and the state of the one on u9 says that its place
        // is gone.
        EXPECT_EQ(version, text == QStringLiteral("在 u3") ? QStringLiteral("旧版") : QStringLiteral("最新"));
        EXPECT_EQ(state.endsWith(QStringLiteral(" · 内容已改")), text == QStringLiteral("在 u3"));
        EXPECT_EQ(state.endsWith(QStringLiteral(" · 找不到原来的位置")), text == QStringLiteral("在 u9"));
    }
}

// A page named in Chinese and remarked inside a player: the list names it as the designer named
// it, a double click opens the player at that page with the remark, and remarks go several at once.
TEST_F(Remarks, APlayersPageIsNamedAsTheDesignerNamedItAndSeveralGoAtOnce)
{
    if (!stdin_reaches_worker())
        GTEST_SKIP() << "a Linux window and a Windows worker name folders each their own way";
    write_file(site + "/首页.html", "<html><body><div id=\"hero\">首页</div></body></html>");
    const int port = start_site();
    ASSERT_EQ(rows(), 1);
    pick(0, {}, QStringLiteral("收集批注"));
    ASSERT_TRUE(wait_until([&] { return status_of(http_get(port, "/.plorin/review.js")) == 200; }, 5000));
    // Two addresses in one remark: page is what was shown inside the player, shell is the player
    // with that page in its fragment. Both arrive percent-encoded.
    const std::string body = R"({"page":"/%E9%A6%96%E9%A1%B5.html","shell":"/start.html#p=%E9%A6%96%E9%A1%B5","text":"播放器里的",)"
                             R"("name":"李四","anchor":{"selector":"#hero","fx":0.5,"fy":0.5,"px":10,"py":10,"vw":800,"vh":600}})";
    ASSERT_EQ(status_of(http_exchange(port, "POST /.plorin/remarks HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                                            "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body, 8000)),
              201);
    for (const char *text : {"一", "二", "三"})
        ASSERT_EQ(remark(port, text), 201);
    pick(0, {}, QStringLiteral("查看批注…"));
    ASSERT_NE(list(), nullptr);
    ASSERT_EQ(list()->rowCount(), 4);
    // The remark from the player was sent before the three others, and the list is newest first,
    // so it is in the last of the four rows.
    const int in_player = 3; // the oldest
    EXPECT_EQ(list()->item(in_player, 4)->text(), QStringLiteral("播放器里的"));
    EXPECT_EQ(list()->item(in_player, 0)->text(), QStringLiteral("/首页.html"));
    const QPoint cell_at = list()->visualItemRect(list()->item(in_player, 0)).center();
    QTest::mouseClick(list()->viewport(), Qt::LeftButton, {}, cell_at);
    QTest::mouseDClick(list()->viewport(), Qt::LeftButton, {}, cell_at);
    ASSERT_EQ(opened.size(), 1u);
    // The link leads to the player and not to the page alone. The remark goes into the query,
    // since the fragment is taken: the player reads from it which page to show.
    EXPECT_EQ(opened[0].path(), QStringLiteral("/start.html"));
    EXPECT_TRUE(opened[0].query().startsWith(QStringLiteral("plorin-remark="))) << opened[0].toString().toStdString();
    EXPECT_EQ(opened[0].fragment(), QStringLiteral("p=首页"));
    export_to = QString::fromStdString(app + "/批注.csv");
    list_button("export")->click();
    EXPECT_NE(read_file(export_to.toStdString()).find(",\"/首页.html\","), std::string::npos) << "the page as the designer named it";

    // Two at once, then every resolved one.
    list()->clearSelection();
    // Select adds to the selection, where selectRow() would replace it, so both rows are selected
    // at the same time.
    list()->selectionModel()->select(list()->model()->index(0, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
    list()->selectionModel()->select(list()->model()->index(1, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
    EXPECT_FALSE(list_button("reply")->isEnabled()) << "one answer for one remark";
    list_button("delete")->click();
    // Four rows less the two selected. The button for resolved remarks stays off until one of the
    // remaining two is resolved, and then it removes that one alone.
    ASSERT_EQ(list()->rowCount(), 2);
    EXPECT_FALSE(list_button("delete_resolved")->isEnabled()) << "nothing resolved yet";
    list()->selectRow(0);
    list_button("resolve")->click();
    ASSERT_TRUE(list_button("delete_resolved")->isEnabled());
    list_button("delete_resolved")->click();
    ASSERT_EQ(list()->rowCount(), 1);
    EXPECT_EQ(list()->item(0, 6)->text(), QStringLiteral("待处理"));
}

// 发布…: asked once where, published with its progress, the row's tooltip and menu saying what
// went where; published again without asking. A WebDAV server of the test's own (Apache, mod_dav).
TEST_F(Remarks, PublishingAsksOnceWhereAndTheRowSaysWhatWasPublished)
{
    namespace fs = std::filesystem;
    if (!fs::exists("/usr/sbin/apache2") || !stdin_reaches_worker())
        GTEST_SKIP() << "Apache with mod_dav (build.sh installs it), and the Linux worker";
    const std::string server_dir = make_temp_dir();
    // The script runs the WebDAV server in a temp folder, with a user and a password that contains
    // a space and Chinese characters, so the encoding of the login is tried as well.
    child_process server = start_child("/usr/bin/python3", {std::string(PLORIN_TESTS_SOURCE) + "/webdav_server.py", server_dir, "designer", "密 码"});
    ASSERT_TRUE(wait_for_output(server, "port: ", 20000)) << server.out << server.err;
    // The server picks its own port and prints it. The 6 skips the label "port: ", and atoi stops
    // at the end of the line.
    const int dav_port = std::atoi(server.out.c_str() + server.out.find("port: ") + 6);
    // Apache goes with the test however it ends: its own pid file names its main process.
    const std::unique_ptr<void, std::function<void(void *)>> apache_goes(&server, [&](void *) {
        // Runs when the test leaves, also through a failed ASSERT. The script is ended first, then
        // the server it launched, by the number in its pid file. Signal 0 sends nothing and merely
        // asks whether the process still exists; the wait lasts until it does not.
        kill_child(server);
        const int apache = std::atoi(read_file(server_dir + "/apache.pid").c_str());
        if (apache > 0)
            ::kill(apache, SIGTERM);
        wait_until([&] { return apache <= 0 || ::kill(apache, 0) != 0; }, 10000, 50);
    });
    seam().files.publish_store = QString::fromStdString(app + "/plorin.publish");
    reload_publish_folders();
    int asked = 0;
    // Plays the dialog that asks for the place and counts how often it is shown.
    seam().ask_for_publish_place = [&](QWidget *, const publish_place &) -> std::optional<publish_place> {
        ++asked;
        return publish_place{QStringLiteral("http://127.0.0.1:%1/share").arg(dav_port), QStringLiteral("designer"), QStringLiteral("密 码")};
    };
    start_site();
    boxes.clear();
    pick(0, {}, QStringLiteral("发布…"));
    // Publishing goes on in the background after the menu item returns. Its end is told in a box,
    // so the first box is awaited, for up to 20 seconds.
    ASSERT_TRUE(wait_until([&] { return !boxes.empty(); }, 20000));
    EXPECT_TRUE(boxes.back().text.startsWith(QStringLiteral("已发布 第 1 版："))) << boxes.back().text.toStdString();
    const std::string name = fs::path(site).filename().string();
    // Each publishing goes into a folder of its own below the site's name, v1 and then v2. The
    // page is read from the server's disk, not through its answer.
    EXPECT_EQ(read_file(server_dir + "/dav/share/" + name + "/v1/start.html"), read_file(site + "/start.html"));
    EXPECT_TRUE(tip().contains(QStringLiteral("已发布 第 1 版 · "))) << tip().toStdString();

    write_file(site + "/start.html", "exported again");
    boxes.clear();
    pick(0, {}, QStringLiteral("发布…"));
    ASSERT_TRUE(wait_until([&] { return !boxes.empty(); }, 20000));
    EXPECT_TRUE(boxes.back().text.startsWith(QStringLiteral("已发布 第 2 版："))) << boxes.back().text.toStdString();
    EXPECT_EQ(asked, 1) << "asked once per folder";
    EXPECT_EQ(read_file(server_dir + "/dav/share/" + name + "/v2/start.html"), "exported again");
    pick(0, QStringLiteral("已发布的版本"), QStringLiteral("复制发布链接"));
    // The copied link names the folder and no version, so colleagues can go on using it after the
    // next publishing. The name is percent-encoded, as it has a space and Chinese characters.
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("http://127.0.0.1:%1/share/").arg(dav_port)
                  + QString::fromUtf8(QUrl::toPercentEncoding(QString::fromStdString(name))) + QLatin1Char('/'));
    // The password is the user's alone, in the program database with the folder's settings.
    EXPECT_EQ(fs::status(app + "/plorin.review").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    // The settings go to the database. The file that earlier versions used is not created for
    // them.
    EXPECT_FALSE(fs::exists(app + "/plorin.publish"));

    // Cancelled from the progress: said so, and what was published stays as it was.
    for (int n = 0; n < 40; ++n)
        write_file(site + "/big/" + std::to_string(n) + ".bin", std::string(1 << 20, char('a' + n % 26)));
    // The forty files of 1 MiB written above make the upload long enough for its progress window
    // to be found and its button pressed before the end.
    boxes.clear();
    pick(0, {}, QStringLiteral("发布…"));
    QProgressDialog *progress = nullptr;
    for (QWidget *top : QApplication::topLevelWidgets())
        if (top->objectName() == "publish_progress" && top->isVisible())
            progress = qobject_cast<QProgressDialog *>(top);
    ASSERT_NE(progress, nullptr);
    ASSERT_NE(progress->findChild<QPushButton *>(), nullptr);
    // The one button of the progress window is its cancel button.
    progress->findChild<QPushButton *>()->click();
    ASSERT_TRUE(wait_until([&] { return !boxes.empty(); }, 20000));
    EXPECT_EQ(boxes.back().text, QStringLiteral("发布失败：已取消发布，上一次发布的版本没有改变"));
    EXPECT_TRUE(tip().contains(QStringLiteral("已发布 第 2 版 · "))) << tip().toStdString();
    // The start page in the published folder still points to the second version, so a publishing
    // that is broken off does not change what colleagues see.
    EXPECT_NE(read_file(server_dir + "/dav/share/" + name + "/index.html").find("v2/start.html"), std::string::npos);
    fs::remove_all(site + "/big");
    // The settings are held in memory for the whole process and would otherwise be seen by the
    // next test.
    publish_folders().clear();
}

// 发布… to an SFTP server (OpenSSH, started by the test): its host key is shown once for the
// designer to confirm before anything is sent, kept, and not asked for again.
TEST_F(Remarks, PublishingOverSftpConfirmsTheServersKeyOnce)
{
    namespace fs = std::filesystem;
    if (!fs::exists("/usr/sbin/sshd") || ::geteuid() != 0 || !stdin_reaches_worker())
        GTEST_SKIP() << "OpenSSH's server (build.sh installs it), root, and the Linux worker";
    const std::string server_dir = make_temp_dir();
    // Runs the server in a mount namespace of its own, so that what it mounts does not show in the
    // rest of the system. This is one reason the test needs root.
    child_process server = start_child("/usr/bin/unshare", {"-m", "--propagation", "private", "/usr/bin/python3",
                                                            std::string(PLORIN_TESTS_SOURCE) + "/sftp_server.py", server_dir,
                                                            "plorin-window", "密 码"});
    ASSERT_TRUE(wait_for_output(server, "home: ", 20000)) << server.out << server.err;
    // Gives the rest of the line after a label. The three values are read once "home: " has come,
    // so the port and the fingerprint have to be printed by then too.
    const auto line_after = [&](const std::string &label) {
        const std::size_t at = server.out.find(label) + label.size();
        return server.out.substr(at, server.out.find('\n', at) - at);
    };
    const std::string port = line_after("port: "), fingerprint = line_after("fingerprint: "), home = line_after("home: ");
    const std::unique_ptr<void, std::function<void(void *)>> sshd_goes(&server, [&](void *) {
        // SIGTERM first: the server stops its sshd on the way out.
        ::kill(server.pid, SIGTERM);
        // waitpid with WNOHANG collects the process if it has ended and returns at once if not, so
        // the wait stays bounded. The last call follows in either case and deals with a server
        // that did not stop in time.
        int status = 0;
        if (wait_until([&] { return ::waitpid(server.pid, &status, WNOHANG) == server.pid; }, 10000, 50))
            server.exit_status = status;
        kill_child(server);
    });
    seam().files.publish_store = QString::fromStdString(app + "/plorin.publish");
    reload_publish_folders();
    seam().ask_for_publish_place = [&](QWidget *, const publish_place &) -> std::optional<publish_place> {
        // The user is part of the address here, so the field for the user stays empty. The last
        // value is the web address under which colleagues find what was uploaded over SFTP.
        return publish_place{QStringLiteral("sftp://plorin-window@127.0.0.1:%1%2/share").arg(QString::fromStdString(port), QString::fromStdString(home)),
                             {}, QStringLiteral("密 码"), {}, QStringLiteral("https://proto.example.com/原型")};
    };
    std::vector<QString> confirmed;
    // Accepts the key and writes down what the designer was shown, the host and the fingerprint,
    // to be counted and compared below.
    seam().confirm_host_key = [&](QWidget *, const QString &host, const QString &shown) {
        confirmed.push_back(host + QLatin1Char(' ') + shown);
        return true;
    };
    start_site();
    const std::string name = fs::path(site).filename().string();
    // Published twice in the same way. The link in the box starts with the web address and not
    // with the SFTP one, and each round makes its own version folder.
    for (int n = 1; n <= 2; ++n) {
        boxes.clear();
        pick(0, {}, QStringLiteral("发布…"));
        ASSERT_TRUE(wait_until([&] { return !boxes.empty(); }, 20000));
        EXPECT_TRUE(boxes.back().text.startsWith(QStringLiteral("已发布 第 %1 版：https://proto.example.com/").arg(n))) << boxes.back().text.toStdString();
        EXPECT_EQ(read_file(home + "/share/" + name + "/v" + std::to_string(n) + "/start.html"), read_file(site + "/start.html"));
    }
    ASSERT_EQ(confirmed.size(), 1u) << "the server's key is confirmed once";
    EXPECT_EQ(confirmed[0], QStringLiteral("127.0.0.1 ") + QString::fromStdString(fingerprint));
    // Read again from storage, to show that the confirmed key was kept and does not just sit in
    // memory.
    reload_publish_folders();
    ASSERT_NE(publish_settings_of(QString::fromStdString(site)), nullptr);
    EXPECT_EQ(publish_settings_of(QString::fromStdString(site))->host_key, QString::fromStdString(fingerprint));

    // A server whose key is no longer the one confirmed: refused with the key it showed, and not
    // offered to the designer to wave through.
    publish_settings_of(QString::fromStdString(site))->host_key = QStringLiteral("SHA256:") + QString(43, QLatin1Char('A'));
    // The key set above has the form of a real fingerprint, since 32 bytes in base64 without
    // padding are 43 characters, but it does not match the server's.
    boxes.clear();
    pick(0, {}, QStringLiteral("发布…"));
    ASSERT_TRUE(wait_until([&] { return !boxes.empty(); }, 20000));
    EXPECT_TRUE(boxes.back().text.startsWith(QStringLiteral("发布失败：服务器的主机密钥不是确认过的那个"))) << boxes.back().text.toStdString();
    EXPECT_TRUE(boxes.back().text.contains(QString::fromStdString(fingerprint))) << boxes.back().text.toStdString();
    // No second question: a changed key ends the publishing with an error, and nothing of a third
    // version reaches the server.
    EXPECT_EQ(confirmed.size(), 1u);
    EXPECT_FALSE(fs::exists(home + "/share/" + name + "/v3"));
    publish_folders().clear();
}

// 发到群聊…, where colleagues' remarks are collected: the robot set up, its test message answered
// by the platform (a receiver of the test's own), and the row saying where new remarks go.
TEST_F(Remarks, TheGroupChatIsSetUpFromTheRowsMenuAndItsTestMessageShowsThePlatformsAnswer)
{
    if (!stdin_reaches_worker())
        GTEST_SKIP() << "commands on standard input: test_windows drives them through Windows pipes";
    seam().files.chat_store = QString::fromStdString(app + "/plorin.chat");
    reload_chat_folders();
    loopback_receiver robot;
    // The platform answers with HTTP status 200 even when it refuses. Whether the message was
    // taken has to be read from the code in the body, and the reason from its text.
    robot.answer_with(200, R"({"code":19021,"msg":"sign match fail or timestamp is not within one hour from current time"})");
    start_site();
    pick(0, {}, QStringLiteral("收集批注"));
    pick(0, {}, QStringLiteral("发到群聊…"));
    QDialog *dialog = nullptr;
    // The dialog stays open after the menu item has returned, so it is looked for among the
    // visible top-level windows.
    for (QWidget *top : QApplication::topLevelWidgets())
        if (top->objectName() == "chat_dialog" && top->isVisible())
            dialog = qobject_cast<QDialog *>(top);
    ASSERT_NE(dialog, nullptr);
    auto *kind = dialog->findChild<QComboBox *>("chat_kind");
    kind->setCurrentIndex(kind->findText(QStringLiteral("飞书自定义机器人")));
    dialog->findChild<QLineEdit *>("chat_webhook")->setText(QStringLiteral("http://127.0.0.1:%1/open-apis/bot/v2/hook/abc").arg(robot.port()));
    dialog->findChild<QLineEdit *>("chat_secret")->setText(QStringLiteral("SECwrong"));
    // The test uses what stands in the fields now; nothing has been saved at this point.
    dialog->findChild<QPushButton *>("chat_test")->click();
    auto *answer = dialog->findChild<QLabel *>("chat_answer");
    EXPECT_TRUE(wait_until([&] { return answer->text().contains(QStringLiteral("sign match fail")); }, 8000)) << answer->text().toStdString();
    EXPECT_TRUE(answer->text().startsWith(QStringLiteral("⚠️ 飞书说“sign match fail"))) << answer->text().toStdString();
    // One press of the button sends one request. It carries a signature, as a secret was filled
    // in.
    ASSERT_EQ(robot.requests().size(), 1u);
    EXPECT_NE(robot.requests()[0].body.find("\"msg_type\":\"post\""), std::string::npos);
    EXPECT_NE(robot.requests()[0].body.find("\"sign\""), std::string::npos);

    // The same button again with the receiver now answering code 0: the label has to change from
    // the refusal to the success.
    robot.answer_with(200, R"({"code":0,"msg":"success"})");
    dialog->findChild<QPushButton *>("chat_test")->click();
    EXPECT_TRUE(wait_until([&] { return answer->text() == QStringLiteral("✅ 飞书收到了测试消息"); }, 8000)) << answer->text().toStdString();
    dialog->findChild<QCheckBox *>("chat_on")->setChecked(true);
    dialog->findChild<QPushButton *>("chat_save")->click();
    EXPECT_TRUE(tip().contains(QStringLiteral("新批注发到群聊：飞书，最多每 10 分钟一条"))) << tip().toStdString();
    // Reads the settings back from storage, so the checks below see what was saved and not what
    // the dialog had in memory.
    reload_chat_folders();
    const chat_settings *kept = chat_settings_of(QString::fromStdString(site));
    ASSERT_NE(kept, nullptr);
    EXPECT_TRUE(kept->on);
    EXPECT_EQ(kept->target.secret, QStringLiteral("SECwrong"));
    // Emptied and saved, so that neither memory nor storage still sends remarks of this folder to
    // the receiver.
    chat_folders().clear();
    save_chat_folders();
}

// Who last saw each version, from the visits the window keeps; and a server of the folder started
// later starts each invited person's changes from the version they saw.
TEST_F(Remarks, TheVersionListSaysWhoSawEachVersionAndALaterServerKnowsIt)
{
    if (!stdin_reaches_worker())
        GTEST_SKIP() << "commands on standard input: test_windows drives them through Windows pipes";
    const int port = start_site();
    pick(0, {}, QStringLiteral("收集批注"));
    pick(0, {}, QStringLiteral("仅限受邀的人访问"));
    names = {QStringLiteral("张三")};
    pick(0, {}, QStringLiteral("邀请…"));
    const std::string zhang = key_of(QStringLiteral("张三"));
    const auto versions = [&] { return kept_versions(); };
    // Collecting remarks also keeps versions, and the first one is the folder as it stands. It has
    // to exist before the visit, so that the visit can be put down to it.
    ASSERT_TRUE(wait_until([&] { return versions().size() == 1; }, 5000));
    EXPECT_EQ(status_of(http_get(port, "/start.html?key=" + zhang)), 200);
    wait_until([&] { return tip().contains(QStringLiteral("看过最新版")); }, 5000);
    // The condition is never true, so this is a pause of 1.1 seconds, which keeps the visit and
    // the next export apart in time.
    wait_until([] { return false; }, 1100);
    write_file(site + "/start.html", "exported again");
    ASSERT_TRUE(wait_until([&] { return versions().size() == 2; }, 5000));

    pick(0, {}, QStringLiteral("版本…"));
    QTableWidget *list = nullptr;
    for (QWidget *top : QApplication::topLevelWidgets())
        if (top->objectName() == "version_list" && top->isVisible())
            list = top->findChild<QTableWidget *>("versions");
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->rowCount(), 2);
    // Row 0 is the oldest version here, the one the invited person opened. The newer version in
    // row 1 must not carry the name.
    EXPECT_TRUE(list->item(0, 4)->text().contains(QStringLiteral("看过：张三"))) << list->item(0, 4)->text().toStdString();
    EXPECT_FALSE(list->item(1, 4)->text().contains(QStringLiteral("张三")));
    // Open while the folder is exported again: the new version shows by itself.
    list->selectRow(0);
    wait_until([] { return false; }, 1100);
    write_file(site + "/start.html", "exported a third time");
    // The third export adds a row with no action in the list window, and the row selected before
    // stays the current one.
    EXPECT_TRUE(wait_until([&] { return list->rowCount() == 3; }, 8000));
    EXPECT_EQ(list->currentRow(), 0) << "the selection stays";
    list->window()->close();

    // Another server of the folder: 张三's changes start from the version he saw.
    const int second = free_port();
    // A second server of the same folder, started after the visit. It did not see the visit itself
    // and can only have learnt of it from what the window kept.
    start_on(QString::number(second));
    ASSERT_EQ(rows(), 2);
    // The key travels in a cookie whose name depends on the port, so servers on one host do not
    // overwrite each other's.
    const std::string cookie = "Cookie: " + private_cookie_name(second) + "=" + zhang + "\r\n";
    const auto notice = [&] {
        // Nothing seen in this browser: the server then has to start from what it knows of the
        // person, and not from the latest version.
        const std::string body = R"({"seen":null})";
        const std::string reply = http_exchange(second, "POST /.plorin/notice HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                                                            + cookie + "Content-Length: " + std::to_string(body.size())
                                                            + "\r\nConnection: close\r\n\r\n" + body, 5000);
        return body_of(reply);
    };
    // The id of the oldest version, the one visited on the first server, though there are three by
    // now.
    const std::string expected = "\"since\":" + std::to_string(versions().front().id);
    EXPECT_TRUE(wait_until([&] { return notice().find(expected) != std::string::npos; }, 5000)) << notice();
}

// Keeping every export: on by default where remarks are collected (remarks point at versions),
// and the designer's own choice from then on, kept with the folder.
TEST_F(Remarks, ServersCollectingRemarksKeepEveryExportUntilTheDesignerSaysOtherwise)
{
    if (!stdin_reaches_worker())
        GTEST_SKIP() << "commands on standard input: test_windows drives them through Windows pipes";
    const int port = start_site();
    ASSERT_EQ(rows(), 1);
    EXPECT_FALSE(tip().contains(QStringLiteral("保留历史版本")));
    pick(0, {}, QStringLiteral("收集批注"));
    // Nobody chose to keep versions: collecting remarks turned it on, and the tooltip says so.
    EXPECT_TRUE(tip().contains(QStringLiteral("保留历史版本：已开启"))) << tip().toStdString();
    const auto versions_kept = [&] { return kept_versions().size(); };
    EXPECT_TRUE(wait_until([&] { return versions_kept() == 1; }, 5000)) << "the export as it was when it turned on";

    // A second export, and the list of versions: when, how many files changed, and a name.
    write_file(site + "/start.html", "<html><body>第二版</body></html>");
    EXPECT_TRUE(wait_until([&] { return versions_kept() == 2; }, 5000));
    pick(0, {}, QStringLiteral("版本…"));
    QTableWidget *versions = nullptr;
    for (QWidget *top : QApplication::topLevelWidgets())
        if (top->objectName() == "version_list" && top->isVisible())
            versions = top->findChild<QTableWidget *>("versions");
    ASSERT_NE(versions, nullptr);
    ASSERT_EQ(versions->rowCount(), 2);
    // Oldest first, unlike the list of remarks. Column 2 is the number of files that changed and
    // column 3 the number of pages.
    EXPECT_EQ(versions->item(0, 0)->text(), QStringLiteral("第 1 版"));
    EXPECT_EQ(versions->item(1, 2)->text(), QStringLiteral("1 个")) << "one file changed";
    EXPECT_EQ(versions->item(1, 3)->text(), QStringLiteral("1 个")) << "one page changed";
    // Opened in the browser, its changes too, and its link copied as colleagues open it.
    opened.clear();
    versions->selectRow(1);
    // Three buttons, but two opened links: the third puts its link on the clipboard.
    for (const char *button : {"open_version", "open_changes", "copy_version_link"})
        versions->window()->findChild<QPushButton *>(button)->click();
    ASSERT_EQ(opened.size(), 2u);
    // Taken from the row's data and not from the cell, since the cell may have a count of remarks
    // after the address.
    const QString base = QStringLiteral("http://") + table_row[0].address;
    EXPECT_TRUE(opened[0].toString().startsWith(base + QStringLiteral("/.plorin/versions/"))) << opened[0].toString().toStdString();
    EXPECT_TRUE(opened[1].toString().startsWith(base + QStringLiteral("/.plorin/changes?since="))) << opened[1].toString().toStdString();
    EXPECT_TRUE(QGuiApplication::clipboard()->text().startsWith(base + QStringLiteral("/.plorin/versions/")));
    seam().ask_for_version_name = [](QWidget *, const QString &) { return QStringLiteral("评审会版本"); };
    versions->selectRow(0);
    versions->window()->findChild<QPushButton *>("name_version")->click();
    EXPECT_TRUE(versions->item(0, 4)->text().contains(QStringLiteral("评审会版本")));
    versions->selectRow(1);
    // Deletes the newer version in row 1. The named one stays, in the list and in the store.
    versions->window()->findChild<QPushButton *>("delete_version")->click();
    EXPECT_EQ(versions->rowCount(), 1);
    EXPECT_EQ(versions_kept(), 1u);
    versions->window()->close();

    pick(0, {}, QStringLiteral("保留历史版本"));
    EXPECT_FALSE(tip().contains(QStringLiteral("保留历史版本")));
    // Collecting remarks is still on, and that turned the keeping on before. A choice the designer
    // has made now weighs more than this default.
    EXPECT_FALSE(folder_option_on(QString::fromStdString(site), folder_option::keep_versions)) << "the designer's choice stays, remarks or not";
    EXPECT_TRUE(folder_option_on(QString::fromStdString(site), folder_option::collect_remarks));
    write_file(site + "/start.html", "<html><body>又一版</body></html>");
    // That nothing happens cannot be awaited by a condition, so the test gives the worker 1.5
    // seconds, with the event loop running, and then counts.
    QTest::qWait(1500);
    EXPECT_EQ(versions_kept(), 1u) << "nothing kept while it is off";
}

// Each option of a folder, picked in the row's menu, is kept: after the program starts anew, a new
// server of the folder has it from the start, and the menu shows it.
TEST_F(Remarks, EachFolderOptionIsKeptAndToldToTheFolderServersAfterARestart)
{
    // What a server shows of each option while it is on.
    const std::map<folder_option, std::function<bool(int port)>> shows{
        {folder_option::live_reload, [](int port) { return http_get(port, "/start.html").find("live-reload.js") != std::string::npos; }},
        {folder_option::collect_remarks, [](int port) { return status_of(http_get(port, "/.plorin/review.js")) == 200; }},
        // Answered (the store may still be opening) rather than no such page.
        {folder_option::keep_versions, [](int port) { return status_of(http_get(port, "/.plorin/versions.json")) != 404; }},
        {folder_option::only_invited, [](int port) { return status_of(http_get(port, "/start.html")) == 403; }},
    };
    // Ties the table above to the program's own list of options: an option added there needs an
    // entry here that tells how a server shows it.
    ASSERT_EQ(shows.size(), folder_option_rules().size()) << "every option is tried";
    write_file(site + "/start.html", "<html><body>page</body></html>");
    const QString folder = QString::fromStdString(site);
    // The program ends and starts again, with what it keeps read anew.
    const auto start_again = [this] {
        // Empties what a new process would not have, reads the private folders again and builds a
        // new window. The choices of the folders stay in the database, which is what is being
        // tried.
        end_all_servers();
        USED_PORT.clear();
        table_row.clear();
        reload_private_folders();
        window = build_window();
        window->show();
    };
    // For each option: a server without it, the option picked in the menu, a restart, a new server
    // that must have it from the start, and then the option off again before the next one.
    for (const folder_option_rule &rule : folder_option_rules()) {
        SCOPED_TRACE(std::string(rule.key));
        // What is told over standard input does not reach a worker under Wine here (test_windows
        // drives that through Windows pipes).
        if (rule.start_flag.empty() && !stdin_reaches_worker())
            continue;
        const auto is_on = [&](int port) { return wait_until([&] { return shows.at(rule.option)(port); }, 5000, 50); };
        // The window is a new one after each restart, and its folder field is empty, so the folder
        // is entered again.
        find<QLineEdit>("dir_field")->setText(folder);
        const int port = free_port();
        start_on(QString::number(port));
        ASSERT_EQ(rows(), 1);
        EXPECT_FALSE(shows.at(rule.option)(port)) << "off until the designer chooses";
        pick(0, {}, QString::fromUtf8(rule.menu_text));
        if (stdin_reaches_worker())
            EXPECT_TRUE(is_on(port));

        start_again();
        find<QLineEdit>("dir_field")->setText(folder);
        const int again = free_port();
        start_on(QString::number(again));
        ASSERT_EQ(rows(), 1);
        EXPECT_TRUE(folder_option_on(folder, rule.option));
        // Two views of the same thing: the folder's kept choice above and what the worker was told
        // here. The server's own behaviour follows as the third.
        EXPECT_TRUE(option_on(row_worker(0), rule.option));
        EXPECT_TRUE(is_on(again));
        bool checked = false;
        // Kept aside, since the hook below only looks at the tick and picks nothing; pick() needs
        // this one back to switch the option off.
        const auto picker = seam().run_menu;
        seam().run_menu = [&](QMenu &menu, const QPoint &) -> QAction * {
            for (QAction *action : menu.actions())
                if (action->text() == QString::fromUtf8(rule.menu_text))
                    checked = action->isChecked();
            return nullptr;
        };
        right_click_row(0);
        EXPECT_TRUE(checked) << "the menu shows it on";
        // Off again for the next option, and kept so.
        seam().run_menu = picker;
        pick(0, {}, QString::fromUtf8(rule.menu_text));
        // Switched off in the store as well, so the next option starts from a folder with none of
        // them on.
        EXPECT_FALSE(folder_option_on(folder, rule.option));
        start_again();
    }
}

// A choice the database cannot keep is said so, and no server follows it: none differs from what
// the next start would bring back.
TEST_F(Remarks, AChoiceThatCannotBeKeptChangesNoServer)
{
    if (!stdin_reaches_worker())
        GTEST_SKIP() << "what a server is told goes over standard input: test_windows drives it through Windows pipes";
    const int port = start_site();
    ASSERT_EQ(rows(), 1);
    // Where the window keeps its choices, a folder stands.
    std::filesystem::create_directories(app + "/taken");
    // A database cannot be opened where a folder stands, so the choice made below has nowhere to
    // be saved.
    seam().files.database = QString::fromStdString(app + "/taken");
    boxes.clear();
    pick(0, {}, QStringLiteral("收集批注"));
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_TRUE(boxes[0].text.startsWith(QStringLiteral("无法保存是否收集批注："))) << boxes[0].text.toStdString();
    // The order matters: the choice is saved first and the worker told afterwards, so a failed
    // save leaves the worker as it was.
    EXPECT_FALSE(option_on(row_worker(0), folder_option::collect_remarks));
    // Time for a command to arrive if one had been sent after all; only then does the 404 mean
    // anything.
    QTest::qWait(500);
    EXPECT_EQ(status_of(http_get(port, "/.plorin/review.js")), 404) << "the server did not follow";
}

// What earlier versions kept in files of their own, where a folder's remarks go in a group chat and
// where it is published, is moved into the program database once, and the files stay beside the
// program renamed.
TEST_F(Remarks, EarlierChatPublishAndPrivateFilesAreMovedInOnce)
{
    const QString folder = QString::fromStdString(site);
    seam().files.chat_store = QString::fromStdString(app + "/plorin.chat");
    seam().files.publish_store = QString::fromStdString(app + "/plorin.publish");
    // The folder as a JSON string, quotes and escapes included: an array with one string is
    // written compactly and its brackets cut off, so ["/a b"] becomes "/a b". It is then pasted
    // into the three files below.
    const QByteArray site_json = QJsonDocument(QJsonArray{folder}).toJson(QJsonDocument::Compact).mid(1).chopped(1);
    write_file(app + "/plorin.chat", R"({"folders":[{"folder":)" + site_json.toStdString()
                                         + R"(,"on":true,"kind":"feishu","webhook":"https://hooks.example/abc","secret":"","minutes":7}]})");
    write_file(app + "/plorin.publish", R"({"folders":[{"folder":)" + site_json.toStdString()
                                            + R"(,"target":"https://dav.example/base","user":"设计师","password":"密 码",)"
                                              R"("published":[{"n":1,"time":"2026-12-17 10:42","address":"https://dav.example/base/x/","entry":"v1/start.html"}]}]})");
    seam().files.private_store = QString::fromStdString(app + "/plorin.private");
    write_file(app + "/plorin.private", R"({"folders":[{"folder":)" + site_json.toStdString()
                                            + R"(,"private":true,"people":[{"name":"张三","key":"k-zhang","last_visit":"2026-12-17T02:42:00Z"}]}]})");
    // Reads all three stores again and checks the main values of each. The first call finds them
    // in the old files and the second in the database, and both have to give the same answer.
    const auto kept_as_before = [&] {
        reload_chat_folders();
        reload_publish_folders();
        reload_private_folders();
        const chat_settings *chat = chat_settings_of(folder);
        const publish_settings *published = publish_settings_of(folder);
        const private_folder *invited = private_folder_of(folder);
        return chat && chat->on && chat->minutes == 7 && chat->target.webhook == QStringLiteral("https://hooks.example/abc")
            && published && published->user == QStringLiteral("设计师") && published->password == QStringLiteral("密 码")
            && published->published.size() == 1 && published->published[0].entry == QStringLiteral("v1/start.html")
            && invited && invited->on && invited->people.size() == 1 && invited->people[0].key == QStringLiteral("k-zhang")
            && invited->people[0].last_visit && invited->people[0].last_visit->time().hour() == 2 && !private_store_problem();
    };
    EXPECT_TRUE(kept_as_before());
    // Each file is renamed and not deleted: its old name is gone, and the same name with ".moved"
    // added is there.
    for (const char *name : {"/plorin.chat", "/plorin.publish", "/plorin.private"}) {
        EXPECT_FALSE(std::filesystem::exists(app + name)) << name;
        EXPECT_TRUE(std::filesystem::exists(app + name + ".moved")) << name;
    }
    // The mark "private" of the old file has become the folder's option, so a server started now
    // is closed to strangers.
    EXPECT_TRUE(folder_option_on(folder, folder_option::only_invited));
    // The program starts again: they come from the database, and a change is kept there.
    EXPECT_TRUE(kept_as_before());
    // A change made after the move is saved in the database. The old file must not come back, or
    // the next start would find two sources.
    chat_settings_of(folder)->minutes = 30;
    ASSERT_TRUE(save_chat_folders());
    reload_chat_folders();
    EXPECT_EQ(chat_settings_of(folder)->minutes, 30);
    EXPECT_FALSE(std::filesystem::exists(app + "/plorin.chat")) << "no file made anew";

    // An earlier file that cannot be read is left as it is, and nothing is kept over it.
    seam().files.database = QString::fromStdString(app + "/another.review");
    // Half of a JSON text, beside a database that has not yet taken anything in. The reading has
    // to report the problem and not treat the file as an empty list.
    write_file(app + "/plorin.publish", R"({"folders":[{"folder":)");
    reload_publish_folders();
    ASSERT_TRUE(publish_store_problem());
    EXPECT_EQ(publish_store_problem()->file, QStringLiteral("plorin.publish"));
    EXPECT_TRUE(publish_folders().empty());
    publish_settings_of(folder, true)->target = QStringLiteral("https://dav.example/other");
    // Saving is refused as long as the old file cannot be read, since it may hold settings that a
    // save would put out of reach. The file keeps its bytes.
    EXPECT_FALSE(save_publish_folders());
    EXPECT_TRUE(not_kept_text(publish_store_problem()).contains(QStringLiteral("没有覆盖"))) << not_kept_text(publish_store_problem()).toStdString();
    EXPECT_EQ(read_file(app + "/plorin.publish"), R"({"folders":[{"folder":)");
    std::filesystem::remove(app + "/plorin.publish");
    reload_publish_folders();
    // With the unreadable file out of the way the list is empty, so the refused save above left
    // nothing behind in the database.
    EXPECT_TRUE(publish_folders().empty()) << "the database took nothing in its place";
}

// Makes docs/review-list.png for the README, when run by name with PLORIN_SCREENSHOT set.
TEST_F(Remarks, DISABLED_ListForTheReadme)
{
    // GoogleTest passes over tests whose name starts with DISABLED_ unless it is told to run them.
    // This one prepares three remarks, the oldest of them answered and resolved, and takes a
    // picture of the list.
    const int port = start_site();
    ASSERT_EQ(rows(), 1);
    pick(0, {}, QStringLiteral("收集批注"));
    ASSERT_TRUE(wait_until([&] { return status_of(http_get(port, "/.plorin/review.js")) == 200; }, 5000));
    for (const char *text : {"支付按钮的颜色太浅，和禁用状态分不清。", "合计金额要再醒目一些。", "标题栏高度和首页不一致"})
        ASSERT_EQ(remark(port, text), 201);
    pick(0, {}, QStringLiteral("查看批注…"));
    ASSERT_NE(list(), nullptr);
    // Row 2 is the oldest of the three. It is selected twice, once for the reply and once for the
    // resolving.
    list()->selectRow(2);
    list_button("reply")->click();
    list()->selectRow(2);
    list_button("resolve")->click();
    list()->selectRow(0);
    QApplication::processEvents();
    // Without the variable no picture is written, and the test merely fills the list.
    if (const char *path = std::getenv("PLORIN_SCREENSHOT"))
        EXPECT_TRUE(list()->window()->grab().save(QString::fromLocal8Bit(path)));
}

// What a launch does, and the options that change it: settings kept beside the program (a
// damaged file said and read as the defaults), start with the system (the entry written exactly,
// and put right when the program moved), the servers back at launch with their live reload and a
// taken port reported, and a new LAN address shown on every row.
class Launch : public Backup {
protected:
    std::string options = make_temp_dir();
    std::string address = "10.0.0.5";
    // Read when the fixture is constructed, before SetUp puts its own function in place, and put
    // back by TearDown.
    std::function<std::vector<QString>(const QString &)> real_resolve_name = seam().resolve_name;

    void SetUp() override
    {
        Backup::SetUp();
        seam().files.settings = QString::fromStdString(options + "/plorin.settings");
        seam().files.last_servers = QString::fromStdString(options + "/plorin.running");
        seam().autostart_folder = QString::fromStdString(options + "/autostart");
        seam().autostart_program = QString::fromStdString(options + "/解压 到这里/Plorin_Server");
        // Returns the member at the time of the call, so a test moves the computer to another
        // address by assigning to address.
        seam().lan_address_source = [this] { return address; };
        // No name leads anywhere unless a test says so, which keeps the real network out of the
        // results.
        seam().resolve_name = [](const QString &) { return std::vector<QString>{}; };
        // A settings dialog nobody expects is cancelled and changes nothing.
        seam().run_settings_box = [](QDialog &box) { return int(QDialog::Rejected); };
        // After the path to the settings file has been set; it does not exist yet, so the defaults
        // apply.
        reload_settings();
    }
    void TearDown() override
    {
        Backup::TearDown();
        seam().files.settings.clear();
        seam().files.last_servers.clear();
        seam().autostart_folder.clear();
        seam().autostart_program.clear();
        seam().lan_address_source = [] { return get_computers_ip(); };
        // A lookup a test started must not name the computer for the suites after it.
        seam().resolve_name = real_resolve_name;
        // An empty address clears the names found during the test. The lookup has a thread of its
        // own, hence the short wait after it.
        look_up_computer_name(QString());
        QTest::qWait(100);
        // The settings belong to the process, so the defaults are put back in memory as well as
        // the files being removed.
        current_settings() = program_settings{};
        std::filesystem::remove_all(options);
    }
    // Opens 设置, ticks the boxes named, and accepts.
    void tick(const std::vector<std::pair<const char *, bool>> &boxes_to_tick)
    {
        // Takes the place of running the dialog. It refers to the argument of this call, so it is
        // meant for the one click that follows.
        seam().run_settings_box = [&](QDialog &box) {
            for (const auto &[name, on] : boxes_to_tick)
                box.findChild<QCheckBox *>(name)->setChecked(on);
            return int(QDialog::Accepted);
        };
        find<QPushButton>("settings")->click();
    }
    std::string entry_file() { return options + "/autostart/plorin-server.desktop"; }
};

TEST_F(Launch, StartWithTheSystemWritesItsEntryExactlyAndPutsItRightWhenTheProgramMoved)
{
    // The entry of another program in the same folder; it has to survive both the writing and the
    // removal.
    std::filesystem::create_directories(options + "/autostart");
    write_file(options + "/autostart/other.desktop", "[Desktop Entry]\nName=Another program\n");
    tick({{"start_with_system", true}});
    EXPECT_TRUE(current_settings().start_with_system);
    const std::string entry = read_file(entry_file());
    // The path stands in double quotes, as it contains a space, and the program is started
    // minimised. The line is compared with its line breaks, so nothing may be added to it.
    EXPECT_NE(entry.find("\nExec=\"" + options + "/解压 到这里/Plorin_Server\" --minimized\n"), std::string::npos) << entry;
    EXPECT_EQ(autostart_entry(), autostart_command());
    reload_settings();
    EXPECT_TRUE(current_settings().start_with_system) << "kept in plorin.settings";

    // Unzipped elsewhere: the launch offers to name this program instead.
    seam().autostart_program = QString::fromStdString(options + "/新的位置/Plorin_Server");
    boxes.clear();
    // The entry still names the old place. The offer is accepted, as the empty queue of answers
    // presses OK, and the entry is written again with the new path.
    at_launch();
    ASSERT_FALSE(boxes.empty());
    EXPECT_TRUE(boxes[0].text.contains(QStringLiteral("开机启动项指向的是别处的程序"))) << boxes[0].text.toStdString();
    EXPECT_NE(read_file(entry_file()).find("/新的位置/Plorin_Server\" --minimized"), std::string::npos);

    tick({{"start_with_system", false}});
    EXPECT_FALSE(std::filesystem::exists(entry_file())) << "what turning it on added goes";
    EXPECT_TRUE(std::filesystem::exists(options + "/autostart/other.desktop")) << "and nothing else";
}

TEST_F(Launch, ADamagedSettingsFileIsSaidAndReadAsTheDefaults)
{
    // A JSON text that breaks off in the middle of the word true. The half value must not count,
    // so the option reads as false, its default.
    write_file(seam().files.settings.toStdString(), "{\"restore_at_launch\": tr");
    reload_settings();
    EXPECT_FALSE(current_settings().restore_at_launch);
    boxes.clear();
    at_launch();
    ASSERT_FALSE(boxes.empty());
    EXPECT_TRUE(boxes[0].text.contains(QStringLiteral("无法读取设置 plorin.settings（文件已损坏），已使用默认设置"))) << boxes[0].text.toStdString();
    // Accepting the dialog writes a whole new file in place of the damaged one, and reading it
    // again reports no problem.
    tick({{"notify_new_remark", false}});
    reload_settings();
    EXPECT_FALSE(settings_problem());
    EXPECT_FALSE(current_settings().notify_new_remark) << "saved anew once the designer chose";
}

// Names that lead to this computer besides its own, from 设置: running servers answer them at once,
// servers started later too, and they are kept; anything else stays refused.
TEST_F(Launch, NamesTheDesignerAddsAreAnsweredAndOthersRefused)
{
    if (worker_executable() != program_executable())
        GTEST_SKIP() << "Wine hands the Windows worker a Unix pipe as standard input; test_windows drives one through a Windows pipe";
    const int port = start_site();
    ASSERT_EQ(rows(), 1);
    // Sends the same request under a chosen Host header, which is how a server learns by what name
    // it was called. The connection still goes to the loopback port.
    const auto asked_as = [&](const std::string &host) {
        return status_of(http_exchange(port, "GET /start.html HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n", 8000));
    };
    // Status 421 says that the request was sent to a server that does not answer for this name.
    EXPECT_EQ(asked_as("design-pc.office.lan"), 421);
    seam().run_settings_box = [](QDialog &box) {
        // The names are separated by a Chinese comma and by spaces, and the last entry is an
        // address and no name. Two names are taken from it and the third entry is dropped.
        box.findChild<QLineEdit *>("host_names")->setText(QStringLiteral("design-pc.office.lan，proto.lan  http://bad/"));
        box.findChild<QSpinBox *>("versions_limit")->setValue(5);
        return int(QDialog::Accepted);
    };
    find<QPushButton>("settings")->click();
    EXPECT_EQ(current_settings().host_names, (QStringList{QStringLiteral("design-pc.office.lan"), QStringLiteral("proto.lan")}));
    // Waited for, as the running worker hears of the names over standard input. The port after the
    // name must not matter.
    EXPECT_TRUE(wait_until([&] { return asked_as("design-pc.office.lan:" + std::to_string(port)) == 200; }, 5000));
    EXPECT_EQ(asked_as("proto.lan"), 200);
    EXPECT_EQ(asked_as("evil.example"), 421);
    reload_settings();
    EXPECT_EQ(current_settings().host_names.size(), 2) << "kept in plorin.settings";
    EXPECT_EQ(current_settings().versions_limit_gb, 5) << "and what kept versions may take";

    const int second = free_port();
    start_on(QString::number(second));
    EXPECT_TRUE(wait_until([&] {
        return status_of(http_exchange(second, "GET /start.html HTTP/1.1\r\nHost: proto.lan\r\nConnection: close\r\n\r\n", 8000)) == 200;
    }, 5000)) << "a server started later hears them too";
}

// A colleague opened the prototype by a name this computer does not know: the designer hears of it
// once a name, and 允许这个名称 lets the name in at once and for good.
TEST_F(Launch, ARefusedNameIsToldOnceAndAllowedInOneStep)
{
    if (worker_executable() != program_executable())
        GTEST_SKIP() << "Wine hands the Windows worker a Unix pipe as standard input; test_windows drives one through a Windows pipe";
    const int port = start_site();
    ASSERT_EQ(rows(), 1);
    std::vector<QString> told;
    seam().show_tray_message = [&](const QString &, const QString &text) { told.push_back(text); };
    const auto asked_as = [&](const std::string &host) {
        return status_of(http_exchange(port, "GET /start.html HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n", 8000));
    };
    // Counts the visible notices, so a second one for the same name would be noticed.
    const auto prompts = [] {
        int shown = 0;
        for (QWidget *top : QApplication::topLevelWidgets())
            shown += top->objectName() == QLatin1String("name_refused") && top->isVisible();
        return shown;
    };
    EXPECT_EQ(asked_as("proto-alias.lan"), 421);
    // The same name with a port after it is still the same name. Both requests are refused, but
    // together they give one notice.
    EXPECT_EQ(asked_as("proto-alias.lan:" + std::to_string(port)), 421);
    ASSERT_TRUE(wait_until([&] { return prompts() == 1; }, 5000));
    // A second notice would be opened by the event loop, so it gets the chance to appear before
    // they are counted again.
    QApplication::processEvents();
    EXPECT_EQ(prompts(), 1) << "once a name";
    ASSERT_EQ(told.size(), 1u);
    EXPECT_TRUE(told[0].contains(QStringLiteral("proto-alias.lan"))) << told[0].toStdString();

    QDialog *prompt = nullptr;
    for (QWidget *top : QApplication::topLevelWidgets())
        if (top->objectName() == QLatin1String("name_refused") && top->isVisible())
            prompt = qobject_cast<QDialog *>(top);
    ASSERT_NE(prompt, nullptr);
    EXPECT_FALSE(prompt->isModal()) << "the designer's work goes on";
    // One press has three effects: the running server accepts the name, the name is written to the
    // settings and the notice closes.
    prompt->findChild<QPushButton *>("allow_name")->click();
    EXPECT_TRUE(wait_until([&] { return asked_as("proto-alias.lan") == 200; }, 5000));
    reload_settings();
    EXPECT_EQ(current_settings().host_names, QStringList{QStringLiteral("proto-alias.lan")}) << "kept in plorin.settings";
    EXPECT_EQ(prompts(), 0);
    seam().show_tray_message = [](const QString &, const QString &) {};
}

TEST_F(Launch, TheServersOfTheLastRunStartAgainWithTheirLiveReloadAndATakenPortIsReported)
{
    if (worker_executable() != program_executable())
        GTEST_SKIP() << "live reload is turned on through standard input: test_windows drives it through Windows pipes";
    tick({{"restore_at_launch", true}});
    // A folder that collects remarks comes back collecting, from the remark database as ever: a
    // program of its own folder, which holds the database.
    const std::string app = make_temp_dir();
    seam().worker_program = QString::fromStdString(worker_in_folder(app));
    seam().files.database = QString::fromStdString(app + "/" + REMARK_STORE_FILE_NAME);
    {
        // In a block of its own, so that the store is closed before any server is started on the
        // same database.
        auto opened = remark_store::open(path_from_utf8(seam().files.database.toStdString()));
        ASSERT_TRUE(std::holds_alternative<std::unique_ptr<remark_store>>(opened));
        std::get<std::unique_ptr<remark_store>>(opened)->set_folder_option(remark_folder_key(path_from_utf8(site)), "collect_remarks", true);
    }
    // A private folder's server comes back private, from plorin.private as ever.
    const std::string other_site = make_temp_dir();
    write_file(other_site + "/start.html", "closed page");
    // Marks the second folder private and saves it, so the server started there is closed from its
    // first request and has to come back closed.
    private_folder_of(QString::fromStdString(other_site), true)->on = true;
    ASSERT_TRUE(save_private_folders());
    find<QLineEdit>("dir_field")->setText(QString::fromStdString(other_site));
    const int closed = free_port();
    start_on(QString::number(closed));
    find<QLineEdit>("dir_field")->setText(QString::fromStdString(site));
    // Two servers of the one site and the private one make three rows.
    const int first = free_port(), second = free_port();
    start_on(QString::number(first));
    start_on(QString::number(second));
    ASSERT_EQ(rows(), 3);
    table_changed();
    const std::string cache_before = std::filesystem::exists(cache().toStdString()) ? read_file(cache().toStdString()) : "";

    // The program ends; another program takes one port; the program starts again.
    end_all_servers();
    USED_PORT.clear();
    table_row.clear();
    // The ports have to be free before the launch below, or its servers would fail for a reason
    // the test does not mean.
    ASSERT_TRUE(port_stops_accepting(first) && port_stops_accepting(second) && port_stops_accepting(closed));
    int holder = -1;
    const int held = hold_a_port(holder);
    {
        // Edits the list of the last run in place: the second server gets the port the test holds,
        // and the first gets the mark for live reload that earlier versions wrote there. Both
        // texts must be in the file exactly as given, as find() is not checked.
        std::string moved = read_file(seam().files.last_servers.toStdString());
        const std::string second_text = "\"port\": " + std::to_string(second);
        moved.replace(moved.find(second_text), second_text.size(), "\"port\": " + std::to_string(held));
        // As an earlier version of the program kept live reload: with the server, not its folder.
        const std::string first_text = "\"port\": " + std::to_string(first);
        moved.replace(moved.find(first_text), first_text.size(), first_text + ", \"live_reload\": true");
        write_file(seam().files.last_servers.toStdString(), moved);
    }
    window = build_window();
    window->show();
    boxes.clear();
    at_launch();
    ::close(holder);
    // A server that cannot start keeps its row, so three rows stand for two running servers.
    ASSERT_EQ(rows(), 3);
    int live = 0;
    for (std::size_t r = 0; r < 3; ++r)
        live += option_on(row_worker(r), folder_option::live_reload);
    EXPECT_EQ(live, 1) << "live reload for the folder it was on for (the other server of it could not start)";
    EXPECT_TRUE(folder_option_on(QString::fromStdString(site), folder_option::live_reload)) << "moved in with the folder's options";
    // The mark has moved to the folder's options and is no longer written with the servers, so it
    // cannot contradict them later.
    EXPECT_EQ(read_file(seam().files.last_servers.toStdString()).find("live_reload"), std::string::npos);
    EXPECT_EQ(status_of(http_get(first, "/start.html")), 200);
    EXPECT_EQ(status_of(http_get(closed, "/start.html")), 403) << "private as it was";
    EXPECT_EQ(status_of(http_get(first, "/.plorin/review.js")), 200) << "collecting remarks as it was";
    // The servers end before their folders are deleted, and the local folders are removed before
    // the last checks, which need nothing from them.
    end_all_servers();
    seam().files.database.clear();
    std::filesystem::remove_all(other_site);
    std::filesystem::remove_all(app);
    // One box for the whole launch, naming the port that could not be used; the servers that came
    // back are not mentioned by a box of their own.
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_TRUE(boxes[0].text.contains(QStringLiteral("以下服务未能启动：\n端口 %1：").arg(held))) << boxes[0].text.toStdString();
    EXPECT_EQ(std::filesystem::exists(cache().toStdString()) ? read_file(cache().toStdString()) : "", cache_before)
        << "plorin.cache is not touched";
}

TEST_F(Launch, ANewLanAddressMovesEveryRowAndSaysTheOldLinksNoLongerWork)
{
    // Begins from the first address. The interval is long enough that no look by itself falls
    // within the test; the two calls below are the ones that count.
    watch_lan_address(60000);
    const int port = start_site();
    ASSERT_EQ(rows(), 1);
    // Puts the row on the address the hook gives out, so that there is a known old address to move
    // away from.
    table_row[0] = {port, QStringLiteral("10.0.0.5:%1").arg(port), QString::fromStdString(site), port};
    table_changed();
    EXPECT_FALSE(look_at_lan_address()) << "the same address";
    address = "192.168.3.7";
    // True reports a change. The row's address is then rewritten with the same port, and its
    // tooltip names both the old address and the link to send instead.
    EXPECT_TRUE(look_at_lan_address());
    EXPECT_EQ(cell(0, 1), QStringLiteral("192.168.3.7:%1").arg(port));
    const QString moved = tip(0);
    EXPECT_TRUE(moved.startsWith(QStringLiteral("电脑的地址变了：用 10.0.0.5:%1 发出的链接已失效，请发送新的链接 http://192.168.3.7:%1/start.html").arg(port)))
        << moved.toStdString();
}

// A name that leads here gives a link by name in the row's menu; one that leads elsewhere none.
TEST_F(Launch, ANameThatLeadsHereGivesALinkByName)
{
    const int port = start_site();
    ASSERT_EQ(rows(), 1);
    // The address of the row without its port, which is what a name has to resolve to in order to
    // lead here.
    const QString here = cell(0, 1).section(QLatin1Char(':'), 0, 0);
    QStringList offered;
    // Notes the items offered and picks the link by name if it is there; otherwise it dismisses
    // the menu.
    seam().run_menu = [&](QMenu &menu, const QPoint &) -> QAction * {
        offered.clear();
        QAction *by_name = nullptr;
        for (QAction *action : menu.actions()) {
            offered.append(action->text());
            if (action->text() == QStringLiteral("复制计算机名链接"))
                by_name = action;
        }
        return by_name;
    };
    for (const bool leads_here : {false, true}) {
        SCOPED_TRACE(leads_here ? "leads here" : "leads elsewhere");
        // The function runs on another thread, so the loop's value is copied into it. The address
        // is referred to and is not changed while the test runs.
        seam().resolve_name = [&, leads_here](const QString &) { return std::vector<QString>{leads_here ? here : QStringLiteral("10.9.9.9")}; };
        look_up_computer_name(here);
        QTest::qWait(300); // the lookup runs on a thread of its own
        // A known text, so that whatever the clipboard holds afterwards comes from the menu.
        QGuiApplication::clipboard()->setText("unchanged");
        right_click_row(0);
        EXPECT_EQ(offered.contains(QStringLiteral("复制计算机名链接")), leads_here) << offered.join(' ').toStdString();
        if (leads_here) {
            const QString name = computer_names().front();
            EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("http://%1:%2/start.html").arg(name).arg(port));
        }
    }
}

// The tray, on a real X server (tests/tray.sh runs this twice: with a tray host, and without one;
// the offscreen platform has none, so it is skipped there).
TEST_F(Window, TheTrayKeepsTheProgramAtHandWhereThereIsOne)
{
    // The variable tells whether a tray host runs: "1" for yes, another value for no. Without it
    // the test is skipped, as it needs a real display.
    const char *host = std::getenv("PLORIN_TRAY_HOST");
    if (!host)
        GTEST_SKIP() << "run by tests/tray.sh under Xvfb, with and without a tray host";
    const bool expected = std::string(host) == "1";
    ASSERT_TRUE(wait_until([&] { return tray_available() == expected; }, 5000)) << "a tray is " << (expected ? "there" : "not there");
    // Built anew once the tray is known to be there or not, since the window from SetUp was made
    // before that was certain.
    window = build_window();
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    const int port = free_port();
    start_on(QString::number(port));
    ASSERT_EQ(rows(), 1);
    window->showMinimized();
    if (!expected) {
        // Gives the window time to hide if it were going to. With no tray it would have no way
        // back, so it has to stay.
        QTest::qWait(300);
        EXPECT_FALSE(the_desktop()->tray_shown());
        EXPECT_TRUE(window->isVisible()) << "nothing hides where there is no tray";
        return;
    }
    EXPECT_TRUE(the_desktop()->tray_shown());
    EXPECT_TRUE(wait_until([&] { return !window->isVisible(); }, 5000)) << "minimised to the tray";
    QMenu *menu = the_desktop()->tray_menu();
    ASSERT_NE(menu, nullptr);
    QStringList items;
    QAction *show = nullptr, *close_all = nullptr;
    QMenu *server = nullptr;
    // Collects the texts without the separators and remembers the two fixed items. The item with a
    // submenu is the one server that runs.
    for (QAction *action : menu->actions()) {
        if (action->isSeparator())
            continue;
        items.append(action->text());
        if (action->text() == QStringLiteral("显示窗口"))
            show = action;
        if (action->text() == QStringLiteral("关闭全部服务"))
            close_all = action;
        if (action->menu())
            server = action->menu();
    }
    // One entry for the server, with the text of its address cell, between the two fixed items.
    EXPECT_EQ(items, (QStringList{QStringLiteral("显示窗口"), cell(0, 1), QStringLiteral("关闭全部服务")}));
    ASSERT_NE(server, nullptr);
    server->actions()[0]->trigger();
    // The first item of the server's submenu copies its link. The default folder has no start
    // page, so the link ends in a slash.
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("http://%1/").arg(cell(0, 1)));
    show->trigger();
    EXPECT_TRUE(wait_until([&] { return window->isVisible() && !window->isMinimized(); }, 5000)) << "back from the tray";
    close_all->trigger();
    EXPECT_TRUE(wait_until([&] { return !window->isVisible(); }, 5000)) << "关闭全部服务 ends the window";
}

// The link by name is offered only when the name leads to this computer's LAN address.
TEST(NameLink, OnlyANameThatLeadsToTheLanAddress)
{
    // tried holds the candidate names in order, each with the addresses it was found to lead to;
    // lan is this computer's address in the network.
    struct name_case {
        const char *name;
        std::vector<name_lookup> tried;
        QString lan;
        std::optional<QString> expected;
    };
    // The first name with the address among its own wins, even when others stand before it.
    // Loopback addresses do not count, since they lead each colleague to their own computer.
    // "localhost" as the address means there is no network, so no name is offered.
    const std::vector<name_case> cases{
        {"mDNS leads here", {{"design-pc.local", {"192.168.1.20"}}, {"design-pc", {"127.0.1.1"}}}, "192.168.1.20", "design-pc.local"},
        {"only the plain name does", {{"design-pc.local", {}}, {"design-pc", {"192.168.1.20"}}}, "192.168.1.20", "design-pc"},
        {"among other addresses", {{"DESIGN-PC", {"10.8.0.2", "192.168.1.20"}}}, "192.168.1.20", "DESIGN-PC"},
        {"to loopback only", {{"design-pc.local", {}}, {"design-pc", {"127.0.1.1"}}}, "192.168.1.20", std::nullopt},
        {"to another computer", {{"design-pc", {"192.168.1.21"}}}, "192.168.1.20", std::nullopt},
        {"no network: no address to lead to", {{"design-pc", {"127.0.1.1"}}}, "localhost", std::nullopt},
        {"no name", {{"", {"192.168.1.20"}}}, "192.168.1.20", std::nullopt},
    };
    for (const name_case &c : cases)
        EXPECT_EQ(name_for_links(c.tried, c.lan), c.expected) << c.name;
}

TEST(ServerLink, EndsInStartHtmlWhenTheFolderHasOne)
{
    const std::string with = make_temp_dir(), without = make_temp_dir();
    write_file(with + "/start.html", "x");
    // The values are those of a table row: port, address, folder, port. The folder is looked into
    // for start.html; without one the link ends at the root.
    EXPECT_EQ(server_link({8080, "192.168.1.20:8080", QString::fromStdString(with), 8080}),
              "http://192.168.1.20:8080/start.html");
    EXPECT_EQ(server_link({8081, "localhost:8081", QString::fromStdString(without), 8081}), "http://localhost:8081/");
    std::filesystem::remove_all(with);
    std::filesystem::remove_all(without);
}

TEST(QrCode, DecodesBackToTheLink)
{
    const QString link = QStringLiteral("http://192.168.1.20:8080/start.html");
    const QImage image = qr_code_image(link);
    // The picture has to be square and large. What it says is checked by a separate program, as a
    // picture of the right size could still hold the wrong link.
    EXPECT_EQ(image.width(), image.height());
    EXPECT_GE(image.width(), 200); // big enough for a phone camera at arm's length
    const std::string folder = make_temp_dir();
    const std::string file = folder + "/qr.png";
    ASSERT_TRUE(image.save(QString::fromStdString(file)));
    // zbarimg, an independent decoder, reads it back.
    child_process decoder = start_child("/usr/bin/zbarimg", {"--raw", "-q", file});
    ASSERT_TRUE(wait_for_exit(decoder, 10000));
    // With --raw the decoder prints the bare text and a line break, so the output is compared
    // whole.
    EXPECT_EQ(decoder.out, link.toStdString() + "\n") << decoder.err;
    std::filesystem::remove_all(folder);
}

TEST_F(Sharing, TheRowMenuSharesTheLinkAndNeverStops)
{
    const int port = free_port();
    // A folder of its own: suites running beside this one share the default folder.
    const std::string site = make_temp_dir();
    write_file(site + "/start.html", "page");
    find<QLineEdit>("dir_field")->setText(QString::fromStdString(site));
    start_on(QString::number(port));
    ASSERT_EQ(rows(), 1);
    // Drops the confirmation of the start, so that any box from here on was opened by the menu.
    boxes.clear();
    const QString link = "http://" + cell(0, 1) + "/start.html";

    choose = QStringLiteral("复制网址");
    right_click_row(0);
    // Text, order and state of each item are compared at once: eleven items, all of which can be
    // used while the server runs.
    const std::vector<std::pair<QString, bool>> expected{{QStringLiteral("复制网址"), true},
                                                         {QStringLiteral("在浏览器中打开"), true},
                                                         {QStringLiteral("显示二维码"), true},
                                                         {QStringLiteral("自动刷新"), true},
                                                         {QStringLiteral("收集批注"), true},
                                                         {QStringLiteral("查看批注…"), true},
                                                         {QStringLiteral("发布…"), true},
                                                         {QStringLiteral("保留历史版本"), true},
                                                         {QStringLiteral("版本…"), true},
                                                         {QStringLiteral("仅限受邀的人访问"), true},
                                                         {QStringLiteral("邀请…"), true}};
    EXPECT_EQ(menu_items, expected);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), link);
    EXPECT_TRUE(boxes.empty()); // no stop was asked
    // A left click on a row asks to stop its server. The right click must not, so there is no box
    // and the row stays.
    EXPECT_EQ(rows(), 1);

    choose = QStringLiteral("在浏览器中打开");
    right_click_row(0);
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0], QUrl(link));

    choose = QStringLiteral("显示二维码");
    right_click_row(0);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, link);
    EXPECT_TRUE(port_accepts(port));
    // The folder is local to this test and not known to TearDown, so the workers are ended here
    // before it is removed.
    end_all_servers();
    std::filesystem::remove_all(site);
}

TEST_F(Sharing, AStoppedRowOffersNothingButItsReason)
{
    const int port = free_port();
    start_on(QString::number(port));
    QProcess *worker = SERVERS.value(QString::number(port));
    ::kill(pid_t(worker->processId()), SIGKILL);
    worker->waitForFinished(3000);
    QApplication::processEvents();

    choose = QStringLiteral("复制网址");
    QGuiApplication::clipboard()->setText("unchanged");
    right_click_row(0);
    // The eleven items of a running row and one more at the top that gives the reason, twelve in
    // all, each of them disabled.
    ASSERT_EQ(menu_items.size(), 12u);
    EXPECT_EQ(menu_items[0].first, QStringLiteral("未运行：服务进程意外终止"));
    for (const auto &[text, enabled] : menu_items)
        EXPECT_FALSE(enabled) << text.toStdString();
    // The hook returns the copy item although it is disabled, and even so nothing is copied.
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "unchanged");
}

TEST_F(Sharing, LiveReloadIsTurnedOnAndOffForTheFolderFromARow)
{
    // A folder of its own, and a database of its own to keep the choice in: suites running beside
    // this one share the default folder.
    const std::string site = make_temp_dir();
    seam().files.database = QString::fromStdString(store_folder + "/plorin.review");
    write_file(site + "/start.html", "<body>page</body>");
    find<QLineEdit>("dir_field")->setText(QString::fromStdString(site));
    // Two servers of one folder, to see that a choice made on one row reaches the other.
    const int first = free_port(), second = free_port();
    start_on(QString::number(first));
    start_on(QString::number(second));
    ASSERT_EQ(rows(), 2);
    auto tip_says = [this](int row, const QString &state) {
        return tip(row).endsWith(QStringLiteral("自动刷新：") + state);
    };
    EXPECT_TRUE(tip_says(0, QStringLiteral("未开启"))) << tip(0).toStdString();

    // Starts as true, so that the false expected after the first menu can only have been set by
    // the hook.
    bool checked = true;
    // Reads the tick before returning the item, so checked holds the state the menu showed and not
    // the one after the choice.
    seam().run_menu = [&checked](QMenu &menu, const QPoint &) -> QAction * {
        for (QAction *action : menu.actions()) {
            if (action->text() == QStringLiteral("自动刷新")) {
                checked = action->isChecked();
                return action;
            }
        }
        return nullptr;
    };
    right_click_row(0);
    EXPECT_FALSE(checked) << "off until turned on";
    // Both servers of the folder: the option is the folder's.
    EXPECT_TRUE(tip_says(0, QStringLiteral("已开启")));
    // The option was picked on the first row and shows on the second, both in the tooltip and in
    // what its worker was told.
    EXPECT_TRUE(tip_says(1, QStringLiteral("已开启")));
    EXPECT_TRUE(option_on(SERVERS.value(QString::number(first)), folder_option::live_reload));
    EXPECT_TRUE(option_on(SERVERS.value(QString::number(second)), folder_option::live_reload));
    // Wine hands the Windows worker a Unix pipe here, which it cannot poll; test_windows covers
    // that worker's side through a Windows pipe.
    if (worker_executable() == program_executable()) {
        std::string page;
        wait_until(
            [&] {
                page = body_of(http_get(first, "/start.html"));
                return page.find("<script>") != std::string::npos;
            },
            5000, 50);
        // The page with the script is compared with what the same function builds directly, so
        // nothing else may have been added to it.
        EXPECT_EQ(page, *with_additions("<body>page</body>", LIVE_RELOAD_ADDITION));
        EXPECT_TRUE(wait_until([&] { return body_of(http_get(second, "/start.html")) == page; }, 5000, 50));
        // What the script asks for by itself is no visit in the tooltip.
        wait_until([&] { return tip(0).contains("GET /start.html → 200"); }, 3000);
        const QString before = tip(0);
        // Two requests, of which the second serves as a marker: once it shows in the tooltip, the
        // first has been handled as well. The count has to grow by one, not by two, since the
        // script's own file is no visit.
        http_get(first, "/.plorin/live-reload.js");
        http_get(first, "/after-the-script");
        wait_until([&] { return tip(0).contains("/after-the-script"); }, 3000);
        const QString after = tip(0);
        const auto visits = [](const QString &tip) {
            return QRegularExpression(QStringLiteral("已访问 (\\d+) 次")).match(tip).captured(1).toInt();
        };
        EXPECT_TRUE(after.contains("GET /after-the-script → 404")) << after.toStdString();
        EXPECT_EQ(visits(after), visits(before) + 1) << before.toStdString() << "\n" << after.toStdString();
    }

    // Now from the other row, which has to show the option on and switch it off for both.
    right_click_row(1);
    EXPECT_TRUE(checked);
    EXPECT_TRUE(tip_says(0, QStringLiteral("未开启")));
    EXPECT_TRUE(tip_says(1, QStringLiteral("未开启")));
    if (worker_executable() == program_executable()) {
        std::string page;
        wait_until(
            [&] {
                page = body_of(http_get(first, "/start.html"));
                return page == "<body>page</body>";
            },
            5000, 50);
        // The page is served byte for byte as it stands in the folder again.
        EXPECT_EQ(page, "<body>page</body>");
    }
    end_all_servers();
    seam().files.database.clear();
    std::filesystem::remove_all(site);
}

// The firewall as Windows answers: blocked on the public network until colleagues are let in.
TEST_F(Sharing, AServerTheFirewallBlocksIsMarkedAndColleaguesAreLetInFromItsRow)
{
    firewall_facts facts;
    // The current network is a public one and there is no rule yet, so the firewall lets nobody
    // in.
    facts.active_profiles = PUBLIC_NETWORK;
    int asked = 0;
    // Returns a copy of the facts as they are now and counts the calls, so the test sees both when
    // the firewall is asked and what it answers after a rule has been added.
    seam().read_firewall = [&] {
        ++asked;
        return std::optional<firewall_facts>(facts);
    };
    std::deque<bool> prompt_answers{false, true}; // declined, then accepted
    // Plays the prompt for higher rights: one answer for each call, and only an accepted one adds
    // the rule to the facts. The result is handed over later, so the window must not expect it at
    // once.
    seam().let_colleagues_in_elevated = [&](std::function<void(bool)> done) {
        const bool accepted = prompt_answers.front();
        prompt_answers.pop_front();
        if (accepted) {
            firewall_rule rule;
            rule.name = QStringLiteral("Plorin Server");
            facts.rules.push_back(rule);
        }
        // The elevated process ends later, on the event loop.
        QTimer::singleShot(0, [done, accepted] { done(accepted); });
    };
    const int port = free_port();
    start_on(QString::number(port));
    ASSERT_EQ(rows(), 1);
    EXPECT_EQ(asked, 1) << "asked when the server started";
    const QString address = QString::fromStdString(get_computers_ip()) + ":" + QString::number(port);
    // The sign after the address marks a server that colleagues cannot reach. The tooltip gives
    // the network and the reason.
    EXPECT_EQ(cell(0, 1), address + QStringLiteral(" ⛔"));
    const QString blocked_tip = tip(0);
    EXPECT_TRUE(blocked_tip.startsWith(QStringLiteral("Windows 防火墙会阻止同事访问（当前网络：公用网络）\n没有允许本程序的规则")))
        << blocked_tip.toStdString();

    choose = QStringLiteral("允许同事访问…");
    right_click_row(0);
    EXPECT_EQ(asked, 2) << "asked again when the menu opened";
    ASSERT_FALSE(menu_items.empty());
    // The item that helps stands first, before copying the address, as long as the server is
    // blocked.
    EXPECT_EQ(menu_items[0], std::make_pair(QStringLiteral("允许同事访问…"), true));
    // Lets the declined result arrive. Only then does the unchanged row mean anything.
    QApplication::processEvents();
    EXPECT_EQ(cell(0, 1), address + QStringLiteral(" ⛔")) << "a declined prompt changes nothing";
    EXPECT_EQ(tip(0), blocked_tip);

    right_click_row(0);
    // The accepted result also comes by the event loop; the mark goes once the firewall has been
    // read again with the new rule.
    wait_until([&] { return cell(0, 1) == address; }, 3000);
    EXPECT_EQ(cell(0, 1), address);
    EXPECT_FALSE(tip(0).contains(QStringLiteral("防火墙")));
    EXPECT_TRUE(prompt_answers.empty());

    // An empty text picks nothing, so from here on the menu is opened just to be read.
    choose.clear();
    right_click_row(0);
    EXPECT_EQ(menu_items[0].first, QStringLiteral("复制网址")) << "nothing to let in any more";

    // A firewall that cannot be read: said in the tooltip, with no mark and nothing to do.
    seam().read_firewall = [] { return std::optional<firewall_facts>(); };
    right_click_row(0);
    // An empty answer means unknown, which is neither blocked nor open: no mark and no item, but a
    // line in the tooltip that says so.
    EXPECT_EQ(cell(0, 1), address);
    EXPECT_EQ(menu_items[0].first, QStringLiteral("复制网址"));
    EXPECT_TRUE(tip(0).endsWith(QStringLiteral("无法确定 Windows 防火墙是否允许同事访问（读不到它的设置）")))
        << tip(0).toStdString();
}

TEST_F(Sharing, TheTooltipShowsWhoHasBeenLooking)
{
    const int port = free_port();
    start_on(QString::number(port));
    EXPECT_TRUE(tip(0).contains(QStringLiteral("还没有人访问")));
    for (int i = 0; i < 3; ++i)
        http_get(port, "/nothing-here-" + std::to_string(i));
    wait_until([&] { return tip(0).contains(QStringLiteral("已访问 3 次")); }, 3000);
    // Read from the folder column, where the earlier checks used the port column: the tooltip has
    // to serve the whole row.
    const QString tip = shown(0, 2, Qt::ToolTipRole).toString();
    EXPECT_TRUE(tip.contains(QStringLiteral("已访问 3 次"))) << tip.toStdString();
    // The last request is shown with its sender and its answer. A page that was not found counts
    // as a visit too.
    EXPECT_TRUE(tip.contains(QStringLiteral("来自 127.0.0.1：GET /nothing-here-2 → 404"))) << tip.toStdString();
}

TEST(MessageBox, OnlyTheOKButtonGivesOK)
{
    // The ways to leave a box, each with what popup() has to return: "OK" for the button, no value
    // for the title bar and for Escape.
    const std::pair<std::function<void(QDialog &)>, std::optional<QString>> cases[] = {
        {[](QDialog &box) { box.findChild<QPushButton *>("ok")->click(); }, QStringLiteral("OK")},
        {[](QDialog &box) { box.close(); }, std::nullopt},
        {[](QDialog &box) { QTest::keyClick(&box, Qt::Key_Escape); }, std::nullopt},
    };
    for (const auto &[act, expected] : cases) {
        seam().run_message_box = [&act](QDialog &box) {
            // Queued before exec() and carried out inside its event loop, when the box is already
            // shown. popup() returns only afterwards, so the reference to act stays valid.
            QTimer::singleShot(0, &box, [&] { act(box); });
            return box.exec();
        };
        EXPECT_EQ(popup("t", "text", false), expected);
    }
}

// One text from the port field and the number it should give. One value is set aside to mean that
// the text is refused.
struct port_text_case {
    const char *text;
    long long value; // -999 means: no integer
};

class PortText : public ::testing::TestWithParam<port_text_case> {};

TEST_P(PortText, ReadsBaseTenIntegers)
{
    const port_text_case c = GetParam();
    // A refused text is an exception and not a special number, so -5 and 0 can be told from an
    // error. Whether a number can be a port is not judged here.
    if (c.value == -999)
        EXPECT_THROW(read_port(QString::fromUtf8(c.text)), std::runtime_error) << c.text;
    else
        EXPECT_EQ(read_port(QString::fromUtf8(c.text)), c.value) << c.text;
}

// Accepted are spaces around the number, a sign, and full-width digits. Refused are an empty text,
// a lone sign, spaces inside, a decimal point, a hexadecimal prefix and a number too large for the
// type. The cases are named by index, since GoogleTest allows only letters, digits and underscores
// in such names.
INSTANTIATE_TEST_SUITE_P(Texts, PortText, ::testing::Values(
    port_text_case{"8080", 8080}, port_text_case{" 8081\t", 8081}, port_text_case{"+80", 80},
    port_text_case{"-5", -5}, port_text_case{"0", 0}, port_text_case{"０８０８０", 8080},
    port_text_case{"abc", -999}, port_text_case{"", -999}, port_text_case{"80 80", -999},
    port_text_case{"8080.0", -999}, port_text_case{"0x50", -999}, port_text_case{"-", -999},
    port_text_case{"99999999999999999999999", -999}),
    [](const auto &info) { return "case" + std::to_string(info.index); });

} // namespace
