/*
 * Asks where a folder is published, publishes it on a pool thread behind a progress dialog, and
 * keeps the result. publish_row asks for a place when none is kept and then calls
 * start_publishing, whose worker runs publish_folder and posts progress and outcome back to the
 * main thread; widgets, the kept settings and under_way are left to that thread. A folder stays in
 * under_way from the start until its outcome arrives, which keeps publish_row from starting it
 * twice. A host key met for the first time leads, once confirmed, back into start_publishing.
 */
#include "app/publish_dialog.h"

#include "app/window_seam.h"
#include "app/store_kinds.h"

#include "app/message_box.h"
#include "app/publish.h"
#include "app/server_table.h"
#include "common/program_folder.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDialog>
#include <QDir>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMetaObject>
#include <QPointer>
#include <QProgressDialog>
#include <QPushButton>
#include <QThreadPool>
#include <QUrl>
#include <QVBoxLayout>

#include <chrono>
#include <map>
#include <memory>

namespace {
const auto usual_ask_for_publish_place = [](QWidget *parent, const publish_place &now) -> std::optional<publish_place> {
    QDialog dialog(parent);
    dialog.setWindowTitle(QStringLiteral("发布到团队的存储"));
    auto *rows = new QVBoxLayout(&dialog);
    auto *form = new QFormLayout;
    auto *target = new QLineEdit(now.target);
    QStringList examples;
    for (const store_kind &kind : store_kinds())
        examples << kind.example;
    target->setPlaceholderText(examples.join(QStringLiteral("、")));
    auto *user = new QLineEdit(now.user);
    auto *password = new QLineEdit(now.password);
    password->setEchoMode(QLineEdit::Password);
    auto *key_file = new QLineEdit(now.key_file);
    key_file->setPlaceholderText(QStringLiteral("仅 SFTP，可不填"));
    auto *choose_key = new QPushButton(QStringLiteral("选择…"));
    auto *key_row = new QHBoxLayout;
    key_row->addWidget(key_file);
    key_row->addWidget(choose_key);
    QObject::connect(choose_key, &QPushButton::clicked, &dialog, [&dialog, key_file] {
        const QString chosen = QFileDialog::getOpenFileName(&dialog, QStringLiteral("选择 SSH 私钥"), QDir::homePath() + QStringLiteral("/.ssh"));
        // Cancelling the file dialog gives an empty path, and what was typed before stays.
        if (!chosen.isEmpty())
            key_file->setText(QDir::toNativeSeparators(chosen));
    });
    auto *web_address = new QLineEdit(now.web_address);
    web_address->setPlaceholderText(QStringLiteral("https://proto.example.com/原型（可不填）"));
    form->addRow(QStringLiteral("地址（%1）：").arg(store_kind_names()), target);
    form->addRow(QStringLiteral("用户名（S3：AccessKey ID）："), user);
    form->addRow(QStringLiteral("密码（私钥口令；S3：AccessKey Secret）："), password);
    form->addRow(QStringLiteral("SSH 私钥文件："), key_row);
    form->addRow(QStringLiteral("浏览器打开的地址："), web_address);
    rows->addLayout(form);
    // An address whose password would cross the network in clear says so as it is typed.
    auto *in_clear = new QLabel;
    in_clear->setObjectName("password_in_clear");
    in_clear->setWordWrap(true);
    in_clear->setStyleSheet(QStringLiteral("color: #a61e4d"));
    // Uses the same reading as the publish itself. Text that is not yet a full address gives no
    // target, so the warning stays hidden while it is half typed, and the reason in `why` is
    // dropped.
    const auto say_in_clear = [in_clear](const QString &text) {
        QString why;
        const std::optional<publish_target> read = read_publish_target(text, why);
        const std::optional<QString> warning = read ? password_in_clear(*read) : std::nullopt;
        in_clear->setText(warning.value_or(QString()));
        in_clear->setVisible(warning.has_value());
    };
    QObject::connect(target, &QLineEdit::textChanged, in_clear, say_in_clear);
    // The field got its text before the signal was connected, so an address kept from last time is
    // looked at by hand once.
    say_in_clear(target->text());
    rows->addWidget(in_clear);
    rows->addWidget(new QLabel(QStringLiteral("每次发布都是一份完整的只读副本；密码只保存在这台电脑上，仅你自己可读。")));
    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    buttons->button(QDialogButtonBox::Ok)->setText(QStringLiteral("发布"));
    buttons->button(QDialogButtonBox::Cancel)->setText(QStringLiteral("取消"));
    rows->addWidget(buttons);
    QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    if (dialog.exec() != QDialog::Accepted)
        return std::nullopt;
    // The password alone is not trimmed, since spaces at its ends may belong to it.
    return publish_place{target->text().trimmed(), user->text().trimmed(), password->text(), key_file->text().trimmed(),
                         web_address->text().trimmed()};
};
} // namespace

std::optional<publish_place> ask_for_publish_place(QWidget *parent, const publish_place &now)
{
    return asked(seam().ask_for_publish_place, usual_ask_for_publish_place, parent, now);
}

namespace {
const auto usual_confirm_host_key = [](QWidget *parent, const QString &host, const QString &fingerprint) {
    QMessageBox box(QMessageBox::Question, QStringLiteral("确认服务器"),
                    QStringLiteral("第一次连接 %1。它的主机密钥指纹是：\n\n%2\n\n请向服务器的管理员确认这就是它的指纹：确认后，"
                                   "只有指纹相同的服务器才会收到发布的文件和密码。")
                        .arg(host, fingerprint),
                    QMessageBox::NoButton, parent);
    QPushButton *yes = box.addButton(QStringLiteral("确认并发布"), QMessageBox::AcceptRole);
    box.addButton(QStringLiteral("取消"), QMessageBox::RejectRole);
    box.exec();
    // Closing the box in some other way counts as a refusal: nothing but the confirming button
    // gives true.
    return box.clickedButton() == yes;
};
} // namespace

bool confirm_host_key(QWidget *parent, const QString &host, const QString &fingerprint)
{
    return asked(seam().confirm_host_key, usual_confirm_host_key, parent, host, fingerprint);
}

namespace {

// The folders being published now.
std::map<QString, bool> under_way;

// Estimates from the average speed so far: 20 of 80 MB in 10 seconds leaves 10 × 60 / 20 = 30
// seconds, shown as 31. No estimate before the first byte, which would divide by zero, nor once
// all bytes are done.
QString remaining_text(const publish_progress &now, std::chrono::steady_clock::duration spent)
{
    if (now.bytes_done == 0 || now.bytes_done >= now.bytes_total)
        return {};
    const double seconds = std::chrono::duration<double>(spent).count() * double(now.bytes_total - now.bytes_done) / double(now.bytes_done);
    // One is added after cutting off the fraction, so the text never says 0: 90 seconds become
    // int(1.5) + 1 = 2 minutes.
    return seconds < 60 ? QStringLiteral("，还剩约 %1 秒").arg(int(seconds) + 1) : QStringLiteral("，还剩约 %1 分钟").arg(int(seconds / 60) + 1);
}

void start_publishing(const QString &folder, const publish_settings &settings)
{
    QString why;
    const std::optional<publish_target> target = read_publish_target(settings.target, why);
    if (!target) {
        popup(QStringLiteral("⚠️ 发布"), why, false);
        return;
    }
    // The separate user field wins over a user written in the address; left empty, the address's
    // own user stays.
    publish_target as_whom = *target;
    if (!settings.user.isEmpty())
        as_whom.user = settings.user;
    as_whom.key_file = settings.key_file;
    as_whom.host_key = settings.host_key;
    as_whom.web_address = settings.web_address;
    // Shared by the dialog's signal and the worker, so the flag lives until the last of them lets
    // go of it.
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    // The dialog deletes itself when closed, perhaps before the publish ends; the QPointer then
    // turns null, which the queued calls below test for.
    QPointer<QProgressDialog> shown = new QProgressDialog(QStringLiteral("正在准备发布…"), QStringLiteral("取消"), 0, 1000, message_box_owner);
    shown->setObjectName("publish_progress");
    shown->setWindowTitle(QStringLiteral("发布 — ") + QDir(folder).dirName());
    shown->setAttribute(Qt::WA_DeleteOnClose);
    shown->setMinimumDuration(0);
    // Otherwise the dialog would hide itself at 1000, while the version is still being checked and
    // switched to.
    shown->setAutoClose(false);
    shown->setAutoReset(false);
    // This only raises the flag; the publish is over when its outcome arrives below. Closing the
    // window emits the same signal, so it cancels too.
    QObject::connect(shown, &QProgressDialog::canceled, [cancel] { *cancel = true; });
    shown->show();
    // Set before the worker starts, because the outcome's handler takes it out again.
    under_way[folder] = true;
    table_changed();
    const auto started = std::chrono::steady_clock::now();
    // Captured by value: the worker outlives this call, and `settings` refers to an entry of a
    // list that may change meanwhile.
    QThreadPool::globalInstance()->start([=, password = settings.password] {
        // A second in the past, so that the first report is not held back by the 200 ms limit.
        auto last = std::chrono::steady_clock::now() - std::chrono::seconds(1);
        // While several connections send, send_what_is_missing calls this under its lock, so
        // `last` needs none of its own.
        const publish_outcome outcome = publish_folder(path_from_utf8(folder.toStdString()), as_whom, password, [&](const publish_progress &now) {
            const auto at = std::chrono::steady_clock::now();
            if (at - last < std::chrono::milliseconds(200))
                return;
            last = at;
            const QString words = QStringLiteral("已发送 %1/%2 个文件，%3/%4 MB%5")
                                      .arg(now.files_done)
                                      .arg(now.files_total)
                                      .arg(double(now.bytes_done) / 1e6, 0, 'f', 1)
                                      .arg(double(now.bytes_total) / 1e6, 0, 'f', 1)
                                      .arg(remaining_text(now, at - started));
            // Thousandths, to match the dialog's range: 30 of 120 MB gives 250. A folder without
            // bytes would divide by zero, so it stays at 0.
            const int value = now.bytes_total ? int(1000.0 * double(now.bytes_done) / double(now.bytes_total)) : 0;
            // Widgets may be touched on the main thread only, so the finished words and value are
            // handed over to it.
            QMetaObject::invokeMethod(QCoreApplication::instance(), [shown, words, value] {
                if (shown) {
                    shown->setLabelText(words);
                    shown->setValue(value);
                }
            }, Qt::QueuedConnection);
        }, cancel.get());
        // Posted after the progress calls to the same object, so it runs after them and no late
        // report follows the outcome.
        QMetaObject::invokeMethod(QCoreApplication::instance(), [shown, folder, outcome] {
            if (shown)
                shown->close();
            // Taken out before table_changed and before a restart, which puts the folder in again.
            under_way.erase(folder);
            const publish_settings *asked = publish_settings_of(folder);
            // Only a server without a kept key may be confirmed here. Where a confirmed key no
            // longer matches, the publish ends as a failure below, with the new fingerprint in the
            // message.
            if (!outcome.ok && !outcome.host_key_to_confirm.isEmpty() && asked && asked->host_key.isEmpty()) {
                // The first connection to this server: published once the designer confirms it.
                table_changed();
                // Declining ends quietly: no key is kept and no failure is shown.
                if (!confirm_host_key(message_box_owner, QUrl(asked->target).host(), outcome.host_key_to_confirm))
                    return;
                // Looked up again: the folders' list may have grown while the question was open.
                publish_settings *kept = publish_settings_of(folder);
                if (!kept)
                    return;
                kept->host_key = outcome.host_key_to_confirm;
                save_publish_folders();
                // Starts over with a new dialog and cancel flag, this time with the confirmed key
                // in the settings.
                start_publishing(folder, *kept);
                return;
            }
            // A publish stopped by the cancel button comes through here too, with its own text as
            // the failure.
            if (!outcome.ok) {
                table_changed();
                QString said = QStringLiteral("发布失败：%1").arg(outcome.failure);
                if (!outcome.host_key_to_confirm.isEmpty())
                    said += QStringLiteral("\n\n服务器现在的主机密钥指纹是 %1。如果管理员确认服务器换了密钥，"
                                           "请在“更改发布位置…”里重新确认；否则可能有人冒充服务器。")
                                .arg(outcome.host_key_to_confirm);
                popup(QStringLiteral("⚠️ 发布"), said, false);
                return;
            }
            publish_settings *kept = publish_settings_of(folder, true);
            // The newest goes last, where publish_tooltip looks for it.
            kept->published.push_back({outcome.version, QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm")), outcome.address,
                                        outcome.entry});
            save_publish_folders();
            table_changed();
            popup(QStringLiteral("发布"), QStringLiteral("已发布 第 %1 版：%2").arg(outcome.version).arg(outcome.address), false);
        }, Qt::QueuedConnection);
    });
}

// Asks where; false when the designer cancelled.
bool ask_where(const QString &folder)
{
    publish_settings *kept = publish_settings_of(folder, true);
    const std::optional<publish_place> place =
        ask_for_publish_place(message_box_owner, {kept->target, kept->user, kept->password, kept->key_file, kept->web_address});
    if (!place)
        return false;
    QString why;
    // Checked before anything is stored, so a wrong address leaves the earlier place as it was.
    if (!read_publish_target(place->target, why)) {
        popup(QStringLiteral("⚠️ 发布"), why, false);
        return false;
    }
    kept->target = place->target;
    kept->user = place->user;
    kept->password = place->password;
    kept->key_file = place->key_file;
    kept->web_address = place->web_address;
    // Asked again where: the server's host key is confirmed again too, when it is first met.
    kept->host_key.clear();
    // A failed save is only reported: the place stays in memory, and publishing can go on with it.
    if (!save_publish_folders())
        popup(QStringLiteral("⚠️"), QStringLiteral("无法保存发布位置：%1").arg(not_kept_text(publish_store_problem())), false);
    return true;
}

} // namespace

void publish_row(std::size_t position)
{
    // A copy, so that the steps after the dialog do not depend on the row's position in the table.
    const QString folder = table_row[position].folder;
    if (under_way.count(folder))
        return;
    const publish_settings *kept = publish_settings_of(folder);
    if ((!kept || kept->target.isEmpty()) && !ask_where(folder))
        return;
    // Looked up again, since `kept` may be null from before ask_where made the entry.
    start_publishing(folder, *publish_settings_of(folder));
}

void change_publish_target(std::size_t position)
{
    ask_where(table_row[position].folder);
}

QString publish_tooltip(std::size_t position)
{
    const QString &folder = table_row[position].folder;
    if (under_way.count(folder))
        return QStringLiteral("正在发布…");
    const publish_settings *kept = publish_settings_of(folder);
    if (!kept || kept->published.empty())
        return {};
    const published_version &last = kept->published.back();
    // Time and address go in with one call: an address with "%20" in it would otherwise risk
    // having its "%2" taken for a place marker.
    return QStringLiteral("已发布 第 %1 版 · %2 · %3").arg(last.n).arg(last.time, last.address);
}
