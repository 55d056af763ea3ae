/*
 * Builds the settings box from the current options and applies the answer once it is accepted. The
 * widgets hold copies, so cancelling changes nothing. After that, starting with the system is
 * switched first, the other options are taken over, servers are told of a changed name list or
 * versions limit, and the whole is saved. Failures are gathered on the way and shown together at
 * the end.
 */
#include "app/settings_dialog.h"

#include "app/window_seam.h"
#include "app/autostart.h"
#include "app/last_servers.h"
#include "app/message_box.h"
#include "app/registry.h"
#include "app/settings.h"

#include <QCheckBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QLabel>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QSpinBox>
#include <QPushButton>
#include <QVBoxLayout>

namespace {
const auto usual_run_settings_box = [](QDialog &box) { return box.exec(); };
} // namespace

int run_settings_box(QDialog &box)
{
    return asked(seam().run_settings_box, usual_run_settings_box, box);
}

namespace {

// Adds one check box to the rows. The object name lets code that is handed only the built dialog
// find the box.
QCheckBox *option(QVBoxLayout *rows, const QString &text, const QString &hint, const char *name, bool checked)
{
    auto *box = new QCheckBox(text);
    box->setObjectName(QString::fromLatin1(name));
    box->setChecked(checked);
    box->setToolTip(hint);
    rows->addWidget(box);
    return box;
}

} // namespace

void show_settings(QWidget *parent)
{
    QDialog box(parent);
    box.setObjectName("settings");
    box.setWindowTitle(QStringLiteral("设置"));
    auto *rows = new QVBoxLayout(&box);
    // A reference to the live options, not a copy: each assignment further down takes effect in
    // the program at once, even if saving then fails.
    program_settings &options = current_settings();
    QCheckBox *start_with_system =
        option(rows, QStringLiteral("开机时启动"), QStringLiteral("登录后自动启动，最小化到通知区域"), "start_with_system",
               options.start_with_system);
    QCheckBox *restore_at_launch = option(rows, QStringLiteral("启动时恢复上次的服务"),
                                          QStringLiteral("程序关闭时正在运行的服务，下次启动时自动重新启动（保存在 plorin.running）"),
                                          "restore_at_launch", options.restore_at_launch);
    rows->addWidget(new QLabel(QStringLiteral("通知：")));
    QCheckBox *latest_seen = option(rows, QStringLiteral("受邀的人看了最新导出的版本"), {}, "notify_latest_seen", options.notify_latest_seen);
    QCheckBox *new_remark = option(rows, QStringLiteral("收到新的批注"), {}, "notify_new_remark", options.notify_new_remark);
    rows->addWidget(new QLabel(QStringLiteral("同事还能用这些名称访问本机（用逗号分开）：")));
    auto *host_names = new QLineEdit(options.host_names.join(QStringLiteral(", ")));
    host_names->setObjectName("host_names");
    host_names->setPlaceholderText(QStringLiteral("例如 design-pc.office.lan"));
    host_names->setToolTip(QStringLiteral("本机的 IP 地址、localhost 和计算机名总是可以用的；"
                                          "其他名称的请求一律拒绝，以免别的网站借自己的域名访问原型"));
    rows->addWidget(host_names);
    auto *limit_row = new QHBoxLayout;
    limit_row->addWidget(new QLabel(QStringLiteral("历史版本最多占用：")));
    auto *versions_limit = new QSpinBox;
    versions_limit->setObjectName("versions_limit");
    // The same range that loading accepts, so a limit chosen here is not dropped at the next
    // start.
    versions_limit->setRange(1, 1000);
    versions_limit->setSuffix(QStringLiteral(" GB"));
    versions_limit->setValue(options.versions_limit_gb);
    versions_limit->setToolTip(QStringLiteral("超过后先删除最早的未命名版本；命名的版本和最新的版本不会被删除"));
    limit_row->addWidget(versions_limit);
    limit_row->addStretch();
    rows->addLayout(limit_row);
    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    buttons->button(QDialogButtonBox::Ok)->setObjectName("ok");
    QObject::connect(buttons, &QDialogButtonBox::accepted, &box, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, &box, &QDialog::reject);
    rows->addWidget(buttons);
    // The dialog lives on this function's stack, so its widgets can still be read after it has
    // closed.
    if (run_settings_box(box) != QDialog::Accepted)
        return;

    QStringList failures;
    // The system is touched only when the choice changed. If switching fails, the option keeps its
    // old value, and that is what gets saved.
    if (start_with_system->isChecked() != options.start_with_system) {
        if (const QString failed = set_autostart(start_with_system->isChecked()); !failed.isEmpty())
            failures.append(failed);
        else
            options.start_with_system = start_with_system->isChecked();
    }
    options.restore_at_launch = restore_at_launch->isChecked();
    options.notify_latest_seen = latest_seen->isChecked();
    options.notify_new_remark = new_remark->isChecked();
    // The cleaned list is compared, not the typed text, so other separators or extra blanks alone
    // do not count as a change.
    if (const QStringList names = host_names_in(host_names->text()); names != options.host_names) {
        // tell_host_names is given no list, so the new names are put in the options before it is
        // called.
        options.host_names = names;
        tell_host_names();
    }
    if (versions_limit->value() != options.versions_limit_gb) {
        options.versions_limit_gb = versions_limit->value();
        tell_versions_limit();
    }
    if (!save_settings())
        failures.append(QStringLiteral("无法保存设置：") + QString::fromLatin1(SETTINGS_FILE_NAME));
    // Done straight away, so that the list of servers to restore exists from the moment the option
    // is on, not just from the next change.
    if (options.restore_at_launch)
        save_last_servers();
    if (!failures.isEmpty())
        popup(QStringLiteral("⚠️"), failures.join(QLatin1Char('\n')), false);
}
