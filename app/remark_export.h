#pragma once
// A folder's remarks written out for a meeting: CSV that Excel on Chinese Windows opens as it is
// (UTF-8 with a byte-order mark, CR LF line ends), or Markdown.
#include "common/remark_store.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

// "旧版" for a remark made against an earlier export of its page (one of `old`), else "最新".
QString remark_version_text(const remark &r, const std::set<std::int64_t> &old);
// The page as the designer named it ("/首页.html"), not as it travels in an address.
QString remark_page_text(const std::string &page);
// Who wrote it, as the list shows it.
QString remark_author_text(const std::string &author, author_kind kind);
// Who that is: "设计师" (from the window), "受邀的人" (named by their key), "访客" (a name typed).
QString remark_kind_text(author_kind kind);
// "待处理" or "已解决".
QString remark_state_text(remark_state state);
// The time as the window shows it: "2026-12-16 10:42".
QString remark_time_text(std::int64_t ms);

// Where the pins stand after the exports since they were made, page by page: how many were placed
// again on their widget, how many widgets changed, and how many were not found; empty when no pin
// was placed after an export.
QString pins_after_exports_text(const std::vector<remark> &remarks);
// The pin's own word after exports: " · 内容已改", " · 找不到原来的位置", or nothing.
QString pin_place_text(const remark &r);

QByteArray remarks_csv(const std::vector<remark> &remarks, const std::set<std::int64_t> &old);
QByteArray remarks_markdown(const QString &title, const std::vector<remark> &remarks, const std::set<std::int64_t> &old);
