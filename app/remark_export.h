#pragma once
// A folder's remarks written out for a meeting: CSV that Excel on Chinese Windows opens as it is
// (UTF-8 with a byte-order mark, CR LF line ends), or Markdown.
#include "common/remark_store.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <optional>
#include <vector>

// "最新" or "旧版" against the folder's latest version; "" while that is not known.
QString remark_version_text(const remark &r, std::optional<std::int64_t> latest_version);
// "待处理" or "已解决".
QString remark_state_text(remark_state state);
// The time as the window shows it: "2026-12-16 10:42".
QString remark_time_text(std::int64_t ms);

QByteArray remarks_csv(const std::vector<remark> &remarks, std::optional<std::int64_t> latest_version);
QByteArray remarks_markdown(const QString &title, const std::vector<remark> &remarks, std::optional<std::int64_t> latest_version);
