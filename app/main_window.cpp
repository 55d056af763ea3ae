/*
 * Builds the one main window, runs the program's event loop around it and turns clicks and keys
 * into named events. A control raises an event by name, raise_event gathers the form's values and
 * dispatch passes them to the command for it; "close" alone makes dispatch return false, and
 * raise_event then closes the window. server_ui calls build_window, starts the loop, lets
 * at_launch do the work that may open boxes, and saves and cleans up once the loop ends. Controls
 * are found again by object name, so those names tie the building code to current_values.
 */
#include "app/main_window.h"

#include "app/chat.h"
#include "app/message_box.h"
#include "app/server_table.h"
#include "app/server_table_model.h"
#include "app/row_menu.h"
#include "app/start_stop.h"
#include "app/backup_restore.h"
#include "app/private_links.h"
#include "app/address_watch.h"
#include "app/autostart.h"
#include "app/last_servers.h"
#include "app/name_link.h"
#include "app/refused_names.h"
#include "app/registry.h"
#include "app/settings.h"
#include "app/settings_dialog.h"
#include "app/desktop.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QPalette>
#include <QPushButton>
#include <QShortcut>
#include <QStyleFactory>
#include <QTableView>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <map>
#include <string>

namespace {

// Null before the first build_window and again after server_ui ends. It has no Qt parent, so this
// file deletes it.
QWidget *main_widget = nullptr;

template <typename T> T *element(const char *key)
{
    // Null when there is no window, or no child with both this name and this type. current_values
    // uses the result unchecked, so it needs a built window and unchanged names.
    return main_widget ? main_widget->findChild<T *>(QString::fromLatin1(key)) : nullptr;
}

void apply_light_blue_theme()
{
    // Fusion draws its controls from the palette; a native style may ignore many of the colours
    // set below.
    QApplication::setStyle(QStyleFactory::create("Fusion"));
    QPalette palette;
    const QColor window(0xdc, 0xe9, 0xf7), button(0xa9, 0xcb, 0xee), text(0x1b, 0x2a, 0x3a);
    palette.setColor(QPalette::Window, window);
    palette.setColor(QPalette::WindowText, text);
    palette.setColor(QPalette::Base, QColor(0xf7, 0xfb, 0xff));
    palette.setColor(QPalette::AlternateBase, QColor(0xe8, 0xf1, 0xfb));
    palette.setColor(QPalette::Text, text);
    palette.setColor(QPalette::Button, button);
    palette.setColor(QPalette::ButtonText, text);
    palette.setColor(QPalette::Highlight, QColor(0x3d, 0x7e, 0xc4));
    palette.setColor(QPalette::HighlightedText, Qt::white);
    palette.setColor(QPalette::ToolTipBase, QColor(0xf7, 0xfb, 0xff));
    palette.setColor(QPalette::ToolTipText, text);
    // setColor without a group fills the disabled group as well, so this line has to come after
    // the one for Text or it would be overwritten.
    palette.setColor(QPalette::Disabled, QPalette::Text, QColor(0x8a, 0x96, 0xa3));
    QApplication::setPalette(palette);
}

// A family that draws Simplified Chinese with Chinese glyph shapes; the default fallback on Linux
// often picks Japanese ones.
void apply_font_family()
{
    const QStringList families = QFontDatabase::families();
    for (const char *family : {"Microsoft YaHei UI", "Microsoft YaHei", "Noto Sans CJK SC",
                               "Source Han Sans SC", "WenQuanYi Micro Hei", "PingFang SC"}) {
        // The first installed name wins, so the order of the list is the order of preference.
        if (families.contains(QString::fromLatin1(family))) {
            QApplication::setFont(QFont(QString::fromLatin1(family), 12));
            return;
        }
    }
    // None of them is installed: the system's family stays and only the size is set, to the same
    // 12 points.
    QFont font = QApplication::font();
    font.setPointSize(12);
    QApplication::setFont(font);
}

int char_width(const QWidget *widget)
{
    // The width depends on the widget's font at the time of the call, so a size worked out earlier
    // does not follow a later change of font.
    return widget->fontMetrics().horizontalAdvance(QLatin1Char('0'));
}

// Places a widget with pads (left, right, top, bottom) in pixels.
QWidget *padded(QWidget *inner, int left, int right, int top, int bottom)
{
    auto *box = new QWidget;
    auto *layout = new QHBoxLayout(box);
    // Qt takes left, top, right, bottom, while this function takes left, right, top, bottom;
    // padded(run, 140, 0, 10, 0) therefore means 140 on the left and 10 above.
    layout->setContentsMargins(left, top, right, bottom);
    layout->addWidget(inner);
    return box;
}

QLabel *big_label(const QString &text)
{
    auto *label = new QLabel(text);
    QFont font = label->font();
    font.setPointSize(16);
    label->setFont(font);
    return label;
}

// A read-only field that starts `chars` wide and grows to fit a long path.
QLineEdit *folder_field(const char *key, int chars)
{
    auto *field = new QLineEdit;
    field->setObjectName(QString::fromLatin1(key));
    field->setReadOnly(true);
    // With characters 10 pixels wide and 35 of them the base is 350. A path 400 pixels wide raises
    // the minimum to 400 + 20 = 420, and a short one brings it back to 350.
    const int base = char_width(field) * chars;
    field->setMinimumWidth(base);
    QObject::connect(field, &QLineEdit::textChanged, field, [field, base](const QString &text) {
        field->setMinimumWidth(std::max(base, field->fontMetrics().horizontalAdvance(text) + 2 * char_width(field)));
    });
    return field;
}

QPushButton *push_button(const QString &text, const char *key)
{
    auto *b = new QPushButton(text);
    b->setObjectName(QString::fromLatin1(key));
    b->setAutoDefault(false);
    // As wide as the text and a little pad, like the rest of the row's sizes in characters; the
    // style's own minimum would push the bottom row past the window's 720 pixels.
    b->setFixedWidth(b->fontMetrics().horizontalAdvance(text) + 2 * char_width(b));
    return b;
}

void raise_event(const QString &event)
{
    // The values are read before the command runs, so it sees the form as it was at the click. The
    // window is checked after dispatch has returned, since it is what gets closed.
    if (!dispatch(event, current_values()) && main_widget)
        main_widget->close();
}

QPushButton *folder_chooser(const char *key, QLineEdit *field)
{
    QPushButton *chooser = push_button(QStringLiteral("选择路径"), key);
    QObject::connect(chooser, &QPushButton::clicked, chooser, [field] {
        // An empty answer means no folder was chosen, and the field keeps what it had.
        const QString chosen = choose_folder(main_widget);
        if (!chosen.isEmpty())
            field->setText(chosen);
    });
    return chooser;
}

QTableView *server_table()
{
    auto *table = new QTableView;
    table->setObjectName("alive_servers");
    // The table is the model's parent, so the model goes when the window is deleted.
    table->setModel(new server_table_model(table));
    table->verticalHeader()->hide();
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->setWordWrap(false);
    table->horizontalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    table->horizontalHeader()->setStretchLastSection(false);
    // Widths in characters, 69 in all; at 9 pixels a character that makes 621, which fits the
    // window's 720 less its margins of 8 on each side.
    const int widths[] = {12, 20, 25, 12};
    for (int column = 0; column < 4; ++column)
        table->setColumnWidth(column, widths[column] * char_width(table));
    // Compact rows, so that 24 of them fit in the window's 800 pixels; the table takes what the
    // other rows leave.
    table->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    // The minimum is brought down to one line of text as well, because the style's own minimum may
    // be taller than the size wanted here.
    table->verticalHeader()->setMinimumSectionSize(table->fontMetrics().height());
    table->verticalHeader()->setDefaultSectionSize(table->fontMetrics().height());
    // The header and eight rows stay visible however small the window is made; with rows of 20
    // pixels that is 160 plus the header.
    table->setMinimumHeight(table->horizontalHeader()->sizeHint().height() + 8 * table->verticalHeader()->defaultSectionSize());
    table->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    // Every click raises the stop, also on the row already selected: a user who cancelled the stop
    // box must be able to ask again.
    QObject::connect(table, &QTableView::clicked, table, [] { raise_event("alive_servers"); });
    // From the keyboard, Enter or Delete on the selected row asks the same; arrow keys and Space
    // only move and select, so browsing the list never pops a box.
    for (const QKeySequence keys : {QKeySequence(Qt::Key_Return), QKeySequence(Qt::Key_Enter), QKeySequence(Qt::Key_Delete)}) {
        // WidgetShortcut limits the keys to the time the table itself has the focus, so Enter or
        // Delete in the port field does not ask to stop a server.
        auto *stop = new QShortcut(keys, table, nullptr, nullptr, Qt::WidgetShortcut);
        QObject::connect(stop, &QShortcut::activated, table, [table] {
            // Without a selected row there is no server to ask about, so the key does nothing.
            if (table->selectionModel()->hasSelection())
                raise_event("alive_servers");
        });
    }
    // Right-click or the menu key: the sharing actions, never the stop.
    table->setContextMenuPolicy(Qt::CustomContextMenu);
    QObject::connect(table, &QTableView::customContextMenuRequested, table, [table](const QPoint &at) {
        // rowAt returns -1 where there is no row, as below the last one; the current row is taken
        // then. With no current row the index is -1 too, and the check below lets no menu open.
        int row = table->rowAt(at.y());
        if (row < 0)
            row = table->currentIndex().row();
        if (row >= 0 && row < int(table_row.size()))
            show_row_menu(size_t(row), table->viewport()->mapToGlobal(at));
    });
    return table;
}

} // namespace

QWidget *build_window()
{
    // Cleared before the window goes, since it may point at that very window. Deleting a null
    // main_widget on the first call does nothing, so the function can also be called again to
    // build a fresh window.
    message_box_owner = nullptr;
    delete main_widget;
    clear_table();
    apply_light_blue_theme();
    // Has to come before the controls are made: their fixed widths and the table's row height are
    // measured once, with the font in force at that moment.
    apply_font_family();

    QIcon icon;
    // One picture per size, so that the system can take a fitting one for title bar, task bar and
    // switcher instead of scaling a single one.
    for (int size : {16, 24, 32, 48, 64, 128, 256})
        icon.addFile(QStringLiteral(":/icons/plorin-server-%1.png").arg(size), QSize(size, size));
    QApplication::setWindowIcon(icon);

    main_widget = new QWidget;
    // Closing only hides the window, so main_widget stays valid until server_ui deletes it after
    // the event loop.
    main_widget->setAttribute(Qt::WA_DeleteOnClose, false);
    main_widget->setWindowTitle(QStringLiteral("产品原型服务器"));
    auto *rows = new QVBoxLayout(main_widget);
    rows->setSpacing(4);
    rows->setContentsMargins(8, 8, 8, 8);

    auto *row1 = new QHBoxLayout;
    // The field and its button need different names: "dir_field" holds the text that
    // current_values hands on as "dir", while "dir" is the button.
    QLineEdit *dir_field = folder_field("dir_field", 35);
    row1->addWidget(big_label(QStringLiteral("设置原型路径:")));
    row1->addWidget(dir_field);
    row1->addWidget(padded(folder_chooser("dir", dir_field), 10, 0, 0, 0));
    row1->addStretch();
    rows->addLayout(row1);

    auto *row2 = new QHBoxLayout;
    auto *port = new QLineEdit(QStringLiteral("8080"));
    port->setObjectName("port");
    port->setFixedWidth(char_width(port) * 43);
    row2->addWidget(big_label(QStringLiteral("预设服务端口号:")));
    row2->addWidget(port);
    row2->addStretch();
    rows->addLayout(row2);

    auto *row3 = new QHBoxLayout;
    QPushButton *run = push_button(QStringLiteral("启动原型服务"), "run");
    QPushButton *close = push_button(QStringLiteral("关闭全部服务"), "close");
    QObject::connect(run, &QPushButton::clicked, run, [] { raise_event("run"); });
    QObject::connect(close, &QPushButton::clicked, close, [] { raise_event("close"); });
    row3->addWidget(padded(run, 140, 0, 10, 0));
    row3->addWidget(padded(close, 20, 0, 10, 0));
    row3->addStretch();
    rows->addLayout(row3);

    auto *spacer = new QLabel;
    spacer->setFixedHeight(0); // empty: only its pads take room
    rows->addWidget(padded(spacer, 2, 0, 10, 0));
    // The stretch of 1 gives the table the height that the other rows leave over.
    rows->addWidget(server_table(), 1);

    auto *row6 = new QHBoxLayout;
    QLineEdit *bak_field = folder_field("bak_dir_field", 49);
    row6->addWidget(bak_field);
    row6->addWidget(folder_chooser("bak_dir", bak_field));
    QPushButton *backup = push_button(QStringLiteral("备份"), "backup");
    QPushButton *recover = push_button(QStringLiteral("恢复"), "recover");
    QPushButton *settings = push_button(QStringLiteral("设置"), "settings");
    QObject::connect(backup, &QPushButton::clicked, backup, [] { raise_event("backup"); });
    QObject::connect(recover, &QPushButton::clicked, recover, [] { raise_event("recover"); });
    QObject::connect(settings, &QPushButton::clicked, settings, [] { raise_event("settings"); });
    row6->addWidget(backup);
    row6->addWidget(recover);
    row6->addStretch();
    row6->addWidget(settings);
    rows->addLayout(row6);

    // Tab goes through the controls as they stand, row by row, left to right.
    const QList<QWidget *> order{dir_field, element<QPushButton>("dir"), port, run, close,
                                 element<QTableView>("alive_servers"), bak_field,
                                 element<QPushButton>("bak_dir"), backup, recover, settings};
    // setTabOrder needs both widgets in the same window, and element() finds only children of
    // main_widget, so this has to wait until the rows are in the layout. Each call links one pair,
    // and the ten pairs make the chain.
    for (qsizetype i = 1; i < order.size(); ++i)
        QWidget::setTabOrder(order[i - 1], order[i]);

    // `run` is also the context of the connection, which therefore ends with the button; a rebuilt
    // window leaves no handler behind that would touch the old one. The next connection uses
    // main_widget in the same way.
    QObject::connect(&table_events(), &server_table_events::worker_launched, run,
                     [run] { run->setText(QStringLiteral("再启动一个")); });
    // The servers that run are written down as they change, for the next launch to start again.
    QObject::connect(&table_events(), &server_table_events::rows_changed, main_widget, [] {
        // The setting is asked at each change, so switching it on or off counts from the next
        // change on, without building the window again.
        if (current_settings().restore_at_launch)
            save_last_servers();
    });
    // Its callback raises the same "close" event as the button, so both take one path through
    // dispatch.
    new desktop_integration(main_widget, [] { raise_event("close"); });
    hear_refused_names();

    main_widget->resize(720, 800);
    // Set last, when the window is complete and can own a message box.
    message_box_owner = main_widget;
    return main_widget;
}

void at_launch()
{
    // Trouble with the stored data is told first, before anything below acts on the settings.
    warn_about_unreadable_store();
    if (const std::optional<QString> problem = settings_problem()) {
        popup(QStringLiteral("⚠️"), QStringLiteral("无法读取设置 %1（%2），已使用默认设置").arg(QString::fromLatin1(SETTINGS_FILE_NAME), *problem),
              false);
    }
    // A program moved or unzipped elsewhere: the system would start the old one, or nothing.
    if (current_settings().start_with_system) {
        const std::optional<QString> entry = autostart_entry();
        // A missing entry and one with another command both lead to the question, each with its
        // own words. The whole command is compared, so a difference in its arguments counts as
        // well as one in the path.
        if (!entry || *entry != autostart_command()) {
            const QString question = entry ? QStringLiteral("开机启动项指向的是别处的程序：\n%1\n点击'OK'改为现在这个程序。").arg(*entry)
                                           : QStringLiteral("开机启动项不见了。点击'OK'重新添加。");
            // Any answer but OK leaves the system's entry alone, and the question comes back at
            // the next launch while the two still differ. set_autostart returns empty words on
            // success.
            if (popup(QStringLiteral("开机时启动"), question, false) == QStringLiteral("OK")) {
                if (const QString failed = set_autostart(true); !failed.isEmpty())
                    popup(QStringLiteral("⚠️"), failed, false);
            }
        }
    }
    // Comes after the autostart question, so the servers start only once that box has been
    // answered.
    if (current_settings().restore_at_launch)
        restart_last_servers();
    watch_lan_address();
    look_up_computer_name(QString::fromStdString(lan_address_source()));
}

void server_ui(bool minimised)
{
    QWidget *window = build_window();
    // Started with the system: to the tray, where there is one; minimised otherwise.
    if (!minimised)
        window->show();
    else if (!the_desktop() || !the_desktop()->tray_shown())
        window->showMinimized();
    // A timer of 0 fires once the event loop below is running, so at_launch, which may open boxes
    // and wait for answers, does not hold up the window's first showing.
    QTimer::singleShot(0, [] { at_launch(); });
    start_chat_digests();
    // Blocks until the program is to quit; what follows is the shutdown.
    QApplication::exec();
    save_noted_visits();
    // Written while the window and its rows still stand, so the file names the servers that were
    // running at the end.
    if (current_settings().restore_at_launch)
        save_last_servers();
    // The owner is cleared before the window is deleted, so that no message box can be given a
    // deleted parent, and main_widget after it, so that element() returns null from then on.
    message_box_owner = nullptr;
    delete main_widget;
    main_widget = nullptr;
}

form_values current_values()
{
    form_values values;
    values["dir"] = element<QLineEdit>("dir_field")->text();
    values["port"] = element<QLineEdit>("port")->text();
    values["bak_dir"] = element<QLineEdit>("bak_dir_field")->text();
    QVariantList selected;
    const auto ranges = element<QTableView>("alive_servers")->selectionModel()->selectedRows();
    // One index for each selected row, in no promised order.
    for (const QModelIndex &index : ranges)
        selected.append(index.row());
    // Commands are promised positions in table order: rows picked as 4 and then 1 are handed on as
    // 1, 4.
    std::sort(selected.begin(), selected.end(),
              [](const QVariant &a, const QVariant &b) { return a.toInt() < b.toInt(); });
    values["alive_servers"] = selected;
    return values;
}

bool dispatch(const QString &event, const form_values &values)
{
    // False asks the caller to close the window; nothing is closed here. An event with an unknown
    // name matches no branch below, does nothing and returns true.
    if (event == "close")
        return false;
    if (event == "run")
        start_command(values);
    else if (event == "alive_servers")
        stop_command(values);
    else if (event == "backup")
        backup_command(event, values);
    else if (event == "recover")
        restore_command(values);
    else if (event == "settings")
        show_settings(main_widget);
    return true;
}
