#pragma once
// 发布… in a row's menu: the folder's current files published to the team's storage, asking once
// per folder where (a WebDAV, SFTP or S3 address, the user, the password), with a progress that can be
// cancelled; afterwards the row's tooltip says what was published where, and its menu offers the
// published link and the earlier versions.
#include "app/publish_store.h"

#include <QString>
#include <QWidget>

#include <cstddef>
#include <functional>
#include <optional>

// Publishes the row's folder, asking first where when it was never published.
void publish_row(std::size_t position);
// Asks again where the row's folder is published.
void change_publish_target(std::size_t position);
// "已发布 第 N 版 · 时间 · 地址" (or that a publish is under way); empty when never published.
QString publish_tooltip(std::size_t position);

// What the designer gave: where, as whom, the password (or an SFTP key file and its passphrase),
// and where a browser opens it, as the dialog asks it (or a stand-in answers: window_seam.h).
struct publish_place {
    QString target, user, password, key_file, web_address;
};
std::optional<publish_place> ask_for_publish_place(QWidget *parent, const publish_place &now);
// Whether the designer confirms an SFTP server's host key the first time ("SHA256:…"). A stand-in
// may answer (window_seam.h).
bool confirm_host_key(QWidget *parent, const QString &host, const QString &fingerprint);
