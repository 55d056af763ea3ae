#include "app/message_box.h"

#include "app/window_seam.h"

#include <QDialogButtonBox>
#include <QFileDialog>
#include <QIcon>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

QWidget *message_box_owner = nullptr;

namespace {
const auto usual_run_message_box = [](QDialog &box) { return box.exec(); };
} // namespace

int run_message_box(QDialog &box)
{
    return asked(seam().run_message_box, usual_run_message_box, box);
}

namespace {
const auto usual_choose_folder = [](QWidget *parent) {
    return QFileDialog::getExistingDirectory(parent);
};
} // namespace

QString choose_folder(QWidget *parent)
{
    return asked(seam().choose_folder, usual_choose_folder, parent);
}

std::optional<QString> popup(const QString &title, const QString &text, bool keep_on_top, QWidget *picture)
{
    // A QDialog rather than a QMessageBox: a one-button QMessageBox reports a title-bar close as
    // a press of that button, and closing must mean "no".
    // With the window as its parent, the box opens centred over it and stays above it.
    QDialog box(message_box_owner);
    box.setObjectName("message_box");
    box.setWindowTitle(title);
    box.setWindowFlag(Qt::WindowContextHelpButtonHint, false);
    box.setWindowFlag(Qt::WindowStaysOnTopHint, keep_on_top);
    QFont font = box.font();
    font.setPointSize(12);
    box.setFont(font);
    auto *layout = new QVBoxLayout(&box);
    if (picture)
        layout->addWidget(picture, 0, Qt::AlignHCenter);
    auto *label = new QLabel(text);
    label->setObjectName("message_text");
    label->setTextFormat(Qt::PlainText);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    label->setWordWrap(true);
    label->setMinimumWidth(label->fontMetrics().horizontalAdvance(QLatin1Char('0')) * 48);
    layout->addWidget(label);
    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Ok);
    buttons->button(QDialogButtonBox::Ok)->setText("OK");
    buttons->button(QDialogButtonBox::Ok)->setIcon(QIcon());
    buttons->button(QDialogButtonBox::Ok)->setObjectName("ok");
    QObject::connect(buttons, &QDialogButtonBox::accepted, &box, &QDialog::accept);
    layout->addWidget(buttons);
    if (run_message_box(box) == QDialog::Accepted)
        return QStringLiteral("OK");
    return std::nullopt;
}
