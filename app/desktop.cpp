#include "app/desktop.h"

#include "app/window_seam.h"
#include "app/links.h"
#include "app/server_table.h"
#include "app/settings.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QEvent>
#include <QGuiApplication>
#include <QIcon>
#include <QTimer>

#include <array>

namespace {
const auto usual_tray_available = [] { return QSystemTrayIcon::isSystemTrayAvailable(); };
} // namespace

bool tray_available()
{
    return asked(seam().tray_available, usual_tray_available);
}

namespace {
const auto usual_show_tray_message = [](const QString &title, const QString &text) {
    if (desktop_integration *desktop = the_desktop())
        desktop->show_message(title, text);
};
} // namespace

void show_tray_message(const QString &title, const QString &text)
{
    return asked(seam().show_tray_message, usual_show_tray_message, title, text);
}

namespace {

// Becomes null by itself when the object is destroyed, so the_desktop also gives nullptr after the
// window has gone.
QPointer<desktop_integration> made;

// Each notice's title, and the switch in the settings that lets it through (none: always told).
struct notice_rule {
    notice what;
    const char16_t *title;
    // A pointer to the settings' member, read when the notice is told, so a changed switch counts
    // from the next notice on.
    bool program_settings::*switch_on = nullptr;
};
const std::array<notice_rule, 5> NOTICE_RULES{{
    {notice::new_remarks, u"新的批注", &program_settings::notify_new_remark},
    {notice::latest_seen, u"看了最新版", &program_settings::notify_latest_seen},
    {notice::address_changed, u"电脑的地址变了"},
    {notice::name_refused, u"有人用另一个名称打开了原型"},
    {notice::chat_failed, u"⚠️ 群聊"},
}};

int running_servers()
{
    int running = 0;
    // An empty reason means the row is running and adds 1: three rows with one stopped give 2.
    for (std::size_t r = 0; r < table_row.size(); ++r)
        running += row_stopped_reason(r).isEmpty();
    return running;
}

} // namespace

desktop_integration *the_desktop()
{
    return made;
}

void notify(notice what, const QString &text)
{
    if (desktop_integration *desktop = the_desktop())
        desktop->tell(what, text);
}

// The window is the QObject parent and deletes this object with itself, so it must be made with
// new and not be owned elsewhere.
desktop_integration::desktop_integration(QWidget *window, std::function<void()> quit)
    : QObject(window), window_(window), quit_(std::move(quit))
{
    // Set before the return below, so the_desktop finds the object even without a tray; its
    // messages then end at the tray_shown check.
    made = this;
    window->installEventFilter(this);
    if (!tray_available())
        return;
    menu_ = std::make_unique<QMenu>();
    icon_ = std::make_unique<QSystemTrayIcon>(QApplication::windowIcon());
    icon_->setContextMenu(menu_.get());
    // A click on the icon brings the window back, as on every tray.
    connect(icon_.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        // A right click arrives as another reason and only opens the menu.
        if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick)
            show_window();
    });
    // Connected only once the icon and menu exist, because fill_menu uses both unchecked.
    connect(&table_events(), &server_table_events::rows_changed, this, [this] { fill_menu(); });
    fill_menu();
    // (Qt puts the icon back when Explorer starts again and announces its task bar.)
    icon_->show();
}

desktop_integration::~desktop_integration()
{
    // The icon points to the menu without owning it, so it must not outlive it.
    icon_.reset(); // before its menu
    menu_.reset();
}

bool desktop_integration::tray_shown() const
{
    return icon_ && icon_->isVisible();
}

QMenu *desktop_integration::tray_menu() const
{
    return tray_shown() ? menu_.get() : nullptr;
}

void desktop_integration::show_window()
{
    if (!window_)
        return;
    // The window was usually hidden while minimised, and a plain show() would bring it back
    // minimised.
    window_->showNormal();
    window_->raise();
    window_->activateWindow();
}

bool desktop_integration::hide_window()
{
    // Without a visible icon there would be nothing to click to get the window back, so it stays.
    if (!tray_shown() || !window_)
        return false;
    window_->hide();
    return true;
}

void desktop_integration::show_message(const QString &title, const QString &text)
{
    if (tray_shown())
        icon_->showMessage(title, text, QSystemTrayIcon::Information, 8000);
}

void desktop_integration::tell(notice what, const QString &text)
{
    // A notice with no row in the table is dropped silently, so a new enum value needs a row too.
    for (const notice_rule &rule : NOTICE_RULES)
        if (rule.what == what && (!rule.switch_on || current_settings().*rule.switch_on))
            show_tray_message(QString::fromUtf16(rule.title), text);
}

bool desktop_integration::eventFilter(QObject *watched, QEvent *event)
{
    // Minimised: hidden to the tray, once the minimising is done.
    if (watched == window_ && event->type() == QEvent::WindowStateChange && window_->isMinimized())
        QTimer::singleShot(0, this, [this] { hide_window(); });
    // False lets the window handle the event itself as well.
    return false;
}

// The menu as the table now stands: a submenu a running server with its link.
void desktop_integration::fill_menu()
{
    menu_->clear();
    menu_->addAction(QStringLiteral("显示窗口"), this, [this] { show_window(); });
    menu_->addSeparator();
    for (std::size_t r = 0; r < table_row.size(); ++r) {
        if (!row_stopped_reason(r).isEmpty())
            continue;
        const QString link = server_link(table_row[r]);
        QMenu *server = menu_->addMenu(table_row[r].address);
        // The link is captured by value, since the action is triggered long after this loop has
        // ended.
        server->addAction(QStringLiteral("复制网址"), [link] { QGuiApplication::clipboard()->setText(link); });
        server->addAction(QStringLiteral("在浏览器中打开"), [link] { open_url(QUrl(link)); });
    }
    menu_->addSeparator();
    menu_->addAction(QStringLiteral("关闭全部服务"), this, [this] {
        if (quit_)
            quit_();
    });
    icon_->setToolTip(QStringLiteral("产品原型服务器：%1 个服务运行中").arg(running_servers()));
}
