/*
 * Lets a designer edit one folder's chat settings and try them before keeping them. The
 * constructor builds the fields and fills them from the kept record, if there is one; target()
 * turns the fields back into a chat_target for both the test and the saving. The test sends what
 * the fields hold at that moment and keeps nothing, while save() writes into the shared record,
 * stores it and then tells the digest side. Everything here runs on the window's thread, including
 * the test's answer, which may arrive after the dialog is gone.
 */
#include "app/chat_dialog.h"

#include "app/chat.h"
#include "app/chat_sender.h"
#include "app/chat_store.h"
#include "app/message_box.h"
#include "app/server_table.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDateTime>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>

namespace {

// Closing destroys it, whether by saving, cancelling or the window's own button, so nothing may
// hold a plain pointer to it or its widgets across an asynchronous call.
class chat_dialog : public QDialog {
public:
    // `position` indexes table_row unchecked, so it must be a row that exists. The folder is taken
    // once here, and the settings are looked up by it from then on.
    chat_dialog(std::size_t position, QWidget *parent) : QDialog(parent), position_(position), folder_(table_row[position].folder)
    {
        setObjectName("chat_dialog");
        setAttribute(Qt::WA_DeleteOnClose);
        setWindowTitle(QStringLiteral("发到群聊 — ") + table_row[position].address);
        auto *rows = new QVBoxLayout(this);
        auto *form = new QFormLayout;
        on_ = new QCheckBox(QStringLiteral("把新批注发到群聊"));
        on_->setObjectName("chat_on");
        kind_ = new QComboBox;
        kind_->setObjectName("chat_kind");
        // Each entry carries the kind's key as its data, and both reading and selecting go through
        // that key, so the order of the list is free to change.
        for (chat_kind kind : {chat_kind::wecom, chat_kind::dingtalk, chat_kind::feishu})
            kind_->addItem(chat_kind_title(kind), chat_kind_key(kind));
        webhook_ = new QLineEdit;
        webhook_->setObjectName("chat_webhook");
        webhook_->setPlaceholderText(QStringLiteral("机器人的 Webhook 地址"));
        webhook_->setEchoMode(QLineEdit::Password);
        secret_ = new QLineEdit;
        secret_->setObjectName("chat_secret");
        secret_->setPlaceholderText(QStringLiteral("加签密钥（机器人安全设置中的“加签”）"));
        secret_->setEchoMode(QLineEdit::Password);
        minutes_ = new QSpinBox;
        minutes_->setObjectName("chat_minutes");
        // One minute to a day (1440), the same range read_chat() clamps a stored value to.
        minutes_->setRange(1, 24 * 60);
        minutes_->setSuffix(QStringLiteral(" 分钟"));
        mention_ = new QCheckBox(QStringLiteral("提醒群里所有人（@所有人）"));
        mention_->setObjectName("chat_mention_all");
        form->addRow(on_);
        form->addRow(QStringLiteral("机器人："), kind_);
        form->addRow(QStringLiteral("Webhook 地址："), webhook_);
        form->addRow(QStringLiteral("加签密钥："), secret_);
        form->addRow(QStringLiteral("最多每隔："), minutes_);
        form->addRow(mention_);
        rows->addLayout(form);
        auto *test = new QPushButton(QStringLiteral("发送测试消息"));
        test->setObjectName("chat_test");
        answer_ = new QLabel;
        answer_->setObjectName("chat_answer");
        answer_->setWordWrap(true);
        // The platform's own words are shown here, so they must not be taken for rich text.
        answer_->setTextFormat(Qt::PlainText);
        rows->addWidget(test);
        rows->addWidget(answer_);
        auto *buttons = new QDialogButtonBox(QDialogButtonBox::Save | QDialogButtonBox::Cancel);
        buttons->button(QDialogButtonBox::Save)->setText(QStringLiteral("保存"));
        buttons->button(QDialogButtonBox::Save)->setObjectName("chat_save");
        buttons->button(QDialogButtonBox::Cancel)->setText(QStringLiteral("取消"));
        rows->addWidget(buttons);

        // Null means the folder has no record yet; the fields then keep their empty state.
        if (const chat_settings *kept = chat_settings_of(folder_)) {
            on_->setChecked(kept->on);
            kind_->setCurrentIndex(kind_->findData(chat_kind_key(kept->target.kind)));
            webhook_->setText(kept->target.webhook);
            secret_->setText(kept->target.secret);
            minutes_->setValue(kept->minutes);
            mention_->setChecked(kept->target.mention_all);
        } else {
            // Without this the box would start at 1, the bottom of its range.
            minutes_->setValue(DEFAULT_CHAT_MINUTES);
        }
        connect(kind_, &QComboBox::currentIndexChanged, this, [this] { kind_changed(); });
        // Run once by hand: the choice was set before the signal was connected, and with the first
        // entry chosen no change would be signalled at all, leaving WeCom's unused fields enabled.
        kind_changed();
        connect(test, &QPushButton::clicked, this, [this] { send_test(); });
        connect(buttons, &QDialogButtonBox::accepted, this, [this] { save(); });
        connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    }

private:
    // Drops what the chosen kind cannot use, even if the disabled fields still hold it: with a
    // secret typed and the mention ticked for DingTalk, then WeCom chosen, the result has an empty
    // secret and mention_all false.
    chat_target target() const
    {
        chat_target made;
        made.kind = chat_kind_of(kind_->currentData().toString()).value_or(chat_kind::wecom);
        made.webhook = webhook_->text().trimmed();
        made.secret = chat_kind_signs(made.kind) ? secret_->text().trimmed() : QString();
        made.mention_all = made.kind != chat_kind::wecom && mention_->isChecked();
        return made;
    }

    // Disables fields without clearing them, so switching to another kind and back loses nothing
    // typed.
    void kind_changed()
    {
        const chat_kind kind = chat_kind_of(kind_->currentData().toString()).value_or(chat_kind::wecom);
        secret_->setEnabled(chat_kind_signs(kind));
        // WeCom's markdown messages cannot mention anyone.
        mention_->setEnabled(kind != chat_kind::wecom);
    }

    // Whether the address is one a robot can have: http or https, with a host.
    bool address_taken() const
    {
        // Trimmed as in target(), so the address checked is the address used. QUrl gives the
        // scheme in lower case, so "HTTPS" passes as well.
        const QUrl url(webhook_->text().trimmed(), QUrl::StrictMode);
        if (url.isValid() && (url.scheme() == QLatin1String("https") || url.scheme() == QLatin1String("http")) && !url.host().isEmpty())
            return true;
        answer_->setText(QStringLiteral("⚠️ 请填写机器人的 Webhook 地址（以 https:// 开头）"));
        return false;
    }

    // Works whether or not the sending box is ticked, and leaves the record and what the group was
    // told untouched.
    void send_test()
    {
        if (!address_taken())
            return;
        const chat_target asked = target();
        answer_->setText(QStringLiteral("正在发送…"));
        // The dialog may be closed while the message is under way. The QPointer turns null when
        // the label is destroyed, and since the answer is handled on the window's thread, the
        // label cannot vanish between the check and its use.
        QPointer<QLabel> answer = answer_;
        // The kind is captured with the request because the combo box may show another one by the
        // time the answer comes, and the answer must be read by the rules of the platform asked.
        post_chat_later(make_test_request(asked, QDir(folder_).dirName(), QDateTime::currentMSecsSinceEpoch()),
                        [answer, kind = asked.kind](chat_post_result result) {
                            if (!answer)
                                return;
                            // A failure means no usable HTTP answer came, so there is no body to
                            // read.
                            if (!result.failure.isEmpty()) {
                                answer->setText(QStringLiteral("⚠️ 未发出：%1").arg(result.failure));
                                return;
                            }
                            const chat_reply reply = read_chat_reply(kind, result.status, result.body);
                            answer->setText(reply.ok ? QStringLiteral("✅ %1收到了测试消息").arg(chat_kind_name(kind))
                                                     : QStringLiteral("⚠️ %1说“%2”").arg(chat_kind_name(kind), reply.words));
                        });
    }

    void save()
    {
        // The address is checked only when sending is on, so a folder can be turned off with an
        // empty or unfinished address.
        if (on_->isChecked() && !address_taken())
            return;
        chat_settings *settings = chat_settings_of(folder_, true);
        // Compared with the record below before anything is overwritten. A new kind or webhook, or
        // a folder that was off until now, makes the group count as told nothing; changing just
        // the minutes, the secret or the mention keeps what it was told.
        const chat_target made = target();
        // Another group: it has been told nothing yet.
        if (made.kind != settings->target.kind || made.webhook != settings->target.webhook || !settings->on)
            settings->told_anything = false;
        settings->target = made;
        settings->on = on_->isChecked();
        settings->minutes = minutes_->value();
        // A failed write is reported but does not undo the change: the record in memory already
        // holds the new values, the digest side still hears of them, and the dialog closes.
        if (!save_chat_folders())
            popup(QStringLiteral("⚠️"), QStringLiteral("无法保存群聊设置：%1").arg(not_kept_text(chat_store_problem())), false);
        chat_settings_changed(position_);
        accept();
    }

    // The row as it was when the dialog opened; it is used to announce the change, while the
    // record is found by folder_.
    std::size_t position_;
    QString folder_;
    QCheckBox *on_;
    QComboBox *kind_;
    QLineEdit *webhook_;
    QLineEdit *secret_;
    QSpinBox *minutes_;
    QCheckBox *mention_;
    // Shared by the address check and the test; each new text replaces the last.
    QLabel *answer_;
};

} // namespace

// Returns at once without waiting for the dialog, which frees itself on closing.
void show_chat_dialog(std::size_t position)
{
    auto *shown = new chat_dialog(position, message_box_owner);
    shown->show();
    shown->raise();
    shown->activateWindow();
}
