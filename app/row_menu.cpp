#include "app/row_menu.h"

#include "app/window_seam.h"
#include "app/store_kinds.h"

#include "app/folder_options.h"
#include "app/firewall_check.h"
#include "app/links.h"
#include "app/private_links.h"
#include "app/server_table.h"
#include "app/chat_dialog.h"
#include "app/publish_dialog.h"
#include "app/message_box.h"
#include "app/name_link.h"
#include "app/registry.h"
#include "app/remark_list.h"
#include "app/version_list.h"

#include <QClipboard>
#include <QGuiApplication>

#include <array>
#include <map>

namespace {
const auto usual_run_menu = [](QMenu &menu, const QPoint &at) {
    return menu.exec(at);
};
} // namespace

QAction *run_menu(QMenu &menu, const QPoint &at)
{
    return asked(seam().run_menu, usual_run_menu, menu, at);
}

namespace {

// What each action of a menu does.
using menu_actions = std::map<QAction *, std::function<void()>>;

// Copy, open and QR code for one link: the server's, or a person's own.
std::array<QAction *, 3> add_link_actions(QMenu &menu, menu_actions &actions, const QString &copy_text, const QString &link)
{
    QAction *copy = menu.addAction(copy_text);
    QAction *open = menu.addAction(QStringLiteral("在浏览器中打开"));
    QAction *qr = menu.addAction(QStringLiteral("显示二维码"));
    actions[copy] = [link] { QGuiApplication::clipboard()->setText(link); };
    actions[open] = [link] { open_url(QUrl(link)); };
    actions[qr] = [link] { show_qr_code(link); };
    return {copy, open, qr};
}

// Publishing: the team's own storage, for colleagues off the LAN or after this computer sleeps.
// What was published opens without the server running; publishing again needs it.
QAction *add_publish_actions(QMenu &menu, menu_actions &actions, std::size_t position)
{
    const folder_setting_rule &rule = rule_of(folder_setting::publish);
    QAction *publish = menu.addAction(QString::fromUtf8(rule.menu_text));
    publish->setToolTip(QString::fromUtf8(rule.tooltip).arg(store_kind_names()));
    actions[publish] = [position] { publish_row(position); };
    if (const publish_settings *published = publish_settings_of(table_row[position].folder); published && !published->target.isEmpty()) {
        QMenu *where = menu.addMenu(QStringLiteral("已发布的版本"));
        if (!published->published.empty())
            add_link_actions(*where, actions, QStringLiteral("复制发布链接"), published->published.back().address);
        for (auto v = published->published.rbegin(); v != published->published.rend(); ++v) {
            QAction *one = where->addAction(QStringLiteral("第 %1 版 · %2").arg(v->n).arg(v->time));
            const QString link = v->address + v->entry;
            actions[one] = [link] { open_url(QUrl(link)); };
        }
        QAction *change = where->addAction(QStringLiteral("更改发布位置…"));
        actions[change] = [position] { change_publish_target(position); };
    }
    return publish;
}

// A folder option's checkable item, as the option is described, showing what the server was told.
QAction *add_option_action(QMenu &menu, menu_actions &actions, const QString &folder, QProcess *worker, bool running,
                           folder_option option)
{
    const folder_option_rule &rule = rule_of(option);
    QAction *item = menu.addAction(QString::fromUtf8(rule.menu_text));
    item->setCheckable(true);
    const bool on = option_on(worker, option);
    item->setChecked(on);
    item->setToolTip(QString::fromUtf8(rule.tooltip));
    item->setEnabled(running || !rule.needs_running);
    actions[item] = [folder, option, on] {
        try {
            choose_folder_option(folder, option, !on);
        } catch (const std::exception &failure) {
            popup(QStringLiteral("⚠️"), QString::fromStdString(failure.what()), false);
        }
    };
    return item;
}

// Reading remarks, and where they go from here: a group chat (only while colleagues can remark,
// there being nothing to tell otherwise) and the team's storage.
std::vector<QAction *> add_remark_actions(QMenu &menu, menu_actions &actions, std::size_t position, QProcess *worker)
{
    QAction *list = menu.addAction(QStringLiteral("查看批注…"));
    actions[list] = [position] { show_remark_list(position); };
    std::vector<QAction *> added{list};
    if (const folder_setting_rule &rule = rule_of(folder_setting::chat); !rule.needs || option_on(worker, *rule.needs)) {
        QAction *chat = menu.addAction(QString::fromUtf8(rule.menu_text));
        chat->setToolTip(QString::fromUtf8(rule.tooltip));
        actions[chat] = [position] { show_chat_dialog(position); };
        added.push_back(chat);
    }
    added.push_back(add_publish_actions(menu, actions, position));
    return added;
}

// Inviting someone, and each invited person's own link.
std::vector<QAction *> add_invite_actions(QMenu &menu, menu_actions &actions, std::size_t position, bool running)
{
    const folder_setting_rule &rule = rule_of(folder_setting::invited);
    QAction *invite = menu.addAction(QString::fromUtf8(rule.menu_text));
    invite->setToolTip(QString::fromUtf8(rule.tooltip));
    actions[invite] = [position] { invite_someone(position); };
    const server_row &row = table_row[position];
    const private_folder *invited = row_private_folder(position);
    const std::vector<invited_person> nobody;
    for (const invited_person &person : invited ? invited->people : nobody) {
        QMenu *own = menu.addMenu(person.name);
        own->setEnabled(running);
        add_link_actions(*own, actions, QStringLiteral("复制链接"), person_link(row, person.key));
        actions[own->addAction(QStringLiteral("取消邀请"))] = [position, key = person.key] { withdraw_person(position, key); };
    }
    return {invite};
}

} // namespace

void show_row_menu(std::size_t position, const QPoint &at)
{
    const server_row row = table_row[position];
    const QString link = server_link(row);
    const QString stopped = row_stopped_reason(position);
    const bool running = stopped.isEmpty();

    QProcess *worker = row_worker(position);
    // The firewall may have changed since the server started; opening the menu is asking again.
    if (running && check_firewall(worker, row.port))
        table_changed();

    // What each action does, with copies of what it needs.
    menu_actions actions;
    QMenu menu;
    menu.setToolTipsVisible(true);
    if (!running) {
        menu.addAction(stopped)->setEnabled(false);
        menu.addSeparator();
    }
    if (running && firewall_blocks(worker)) {
        QAction *allow = menu.addAction(QStringLiteral("允许同事访问…"));
        allow->setToolTip(firewall_verdict_of(worker)->reason);
        actions[allow] = [] { allow_colleagues(); };
        menu.addSeparator();
    }
    const bool closed = folder_is_private(row.folder);
    const std::array<QAction *, 3> server_link_actions = add_link_actions(menu, actions, QStringLiteral("复制网址"), link);
    // By the computer's name, which keeps working when the address changes; only where the name
    // leads here. (The QR code keeps the address: phones often cannot look names up.)
    if (const QString by_name = computer_name_link(row); running && !by_name.isEmpty()) {
        QAction *copy_name = menu.addAction(QStringLiteral("复制计算机名链接"));
        copy_name->setToolTip(by_name);
        actions[copy_name] = [by_name] { QGuiApplication::clipboard()->setText(by_name); };
    }
    for (QAction *action : server_link_actions) {
        action->setEnabled(running);
        // The plain address lets no one in while private: each person has a link of their own.
        if (closed)
            action->setToolTip(QStringLiteral("仅限受邀的人访问：请使用每个人自己的链接"));
    }
    // What goes with an option, right after it; every option of the table gets its item.
    const std::map<folder_option, std::function<std::vector<QAction *>()>> with_option{
        {folder_option::collect_remarks, [&] { return add_remark_actions(menu, actions, position, worker); }},
        {folder_option::keep_versions,
         [&] {
             QAction *kept_versions = menu.addAction(QStringLiteral("版本…"));
             actions[kept_versions] = [position] { show_version_list(position); };
             return std::vector<QAction *>{kept_versions};
         }},
        {folder_option::only_invited, [&] { return add_invite_actions(menu, actions, position, running); }},
    };
    for (const folder_option_rule &rule : folder_option_rules()) {
        menu.addSeparator();
        add_option_action(menu, actions, row.folder, worker, running, rule.option);
        if (const auto found = with_option.find(rule.option); found != with_option.end())
            for (QAction *action : found->second())
                action->setEnabled(running);
    }

    QAction *chosen = run_menu(menu, at);
    if (!chosen || !chosen->isEnabled())
        return;
    const auto found = actions.find(chosen);
    if (found != actions.end())
        found->second();
}
