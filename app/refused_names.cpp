// The prompt is not modal: a colleague's mistyped name must never stop the designer's work, and it
// shows once a name for the program's life, whatever the designer answered.
#include "app/refused_names.h"

#include "app/message_box.h"
#include "app/registry.h"
#include "app/settings.h"
#include "app/desktop.h"

#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSet>
#include <QVBoxLayout>

namespace {

// Lower-case names already prompted for. Nothing removes or saves them, so an ignored name can
// prompt again after a restart.
QSet<QString> told_names;

void ask_to_allow(const QString &name)
{
    auto *box = new QDialog(message_box_owner);
    box->setObjectName("name_refused");
    // The box is shown without waiting and outlives this function, so closing it is what frees it.
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowTitle(QStringLiteral("有人用另一个名称打开了原型"));
    auto *rows = new QVBoxLayout(box);
    auto *text = new QLabel(QStringLiteral("有同事用“%1”打开了原型，服务器不认识这个名称，拒绝了请求。\n"
                                           "如果这个名称确实指向本机（例如公司 DNS 或 hosts 里的名称），可以允许它。")
                                .arg(name));
    // The name came from the network: shown as text, never as markup.
    text->setTextFormat(Qt::PlainText);
    text->setWordWrap(true);
    rows->addWidget(text);
    auto *buttons = new QHBoxLayout;
    auto *allow = new QPushButton(QStringLiteral("允许这个名称"));
    allow->setObjectName("allow_name");
    auto *ignore = new QPushButton(QStringLiteral("忽略"));
    ignore->setObjectName("ignore_name");
    buttons->addStretch();
    buttons->addWidget(allow);
    buttons->addWidget(ignore);
    rows->addLayout(buttons);
    // The name is captured by value, since the click comes after ask_to_allow has returned. The
    // box closes even when saving fails, because the name is in use by then.
    QObject::connect(allow, &QPushButton::clicked, box, [box, name] {
        if (!allow_host_name(name))
            popup(QStringLiteral("⚠️"), QStringLiteral("无法保存设置：") + QString::fromLatin1(SETTINGS_FILE_NAME), false);
        box->close();
    });
    QObject::connect(ignore, &QPushButton::clicked, box, &QDialog::close);
    box->setModal(false);
    box->show();
}

} // namespace

// The text may yield several names. Each is added unless the list has it in any case: with "proto"
// there, "Proto" adds nothing.
bool allow_host_name(const QString &name)
{
    program_settings &options = current_settings();
    const QStringList names = host_names_in(name);
    for (const QString &one : names)
        if (!options.host_names.contains(one, Qt::CaseInsensitive))
            options.host_names.append(one);
    // Told before saving, so a failed write doesn't keep the name from the running servers.
    tell_host_names();
    return save_settings();
}

void hear_refused_names()
{
    // A second connection would run the handler twice for each signal.
    static bool hearing = false;
    if (hearing)
        return;
    hearing = true;
    QObject::connect(&workers_say(), &worker_events::name_refused, &workers_say(), [](QProcess *, const QString &name) {
        // Names are compared without case: after "Proto.local", a report of "proto.local" from any
        // worker is dropped here. The messages keep the spelling that was reported.
        const QString key = name.toLower();
        if (told_names.contains(key) || current_settings().host_names.contains(name, Qt::CaseInsensitive))
            return;
        told_names.insert(key);
        notify(notice::name_refused,
               QStringLiteral("“%1”不是本机已知的名称，请求被拒绝了。可以在窗口里允许这个名称。").arg(name));
        ask_to_allow(name);
    });
}
