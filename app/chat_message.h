#pragma once
// A digest of new remarks as each team chat's group robot takes it, exactly as its documentation
// states: WeCom's and DingTalk's markdown messages, Feishu's post message; DingTalk's signature in
// the query and Feishu's in the body (HMAC-SHA256 of the time and the secret); within each
// platform's size limit, with whatever came from colleagues made inert (no markup, no mention).
// And the platform's answer read: success, or its own words for what went wrong.
#include <QByteArray>
#include <QString>

#include <cstdint>
#include <optional>
#include <vector>

enum class chat_kind { wecom, dingtalk, feishu };

// "企业微信群机器人", "钉钉自定义机器人", "飞书自定义机器人"; and the platform's short name.
QString chat_kind_title(chat_kind kind);
QString chat_kind_name(chat_kind kind);
// The kind as kept in a file ("wecom", "dingtalk", "feishu"), and back.
QString chat_kind_key(chat_kind kind);
std::optional<chat_kind> chat_kind_of(const QString &key);
// Whether the platform signs with a secret.
bool chat_kind_signs(chat_kind kind);

struct chat_target {
    chat_kind kind = chat_kind::wecom;
    QString webhook; // the robot's address, a secret
    QString secret;  // its signing secret (DingTalk, Feishu), a secret
    // The designer chose to mention everyone in the group (DingTalk and Feishu can).
    bool mention_all = false;
};

// What happened to one remark since the last message.
struct digest_item {
    enum class what { remark, reply, resolved };
    what is = what::remark;
    QString page;   // as the designer named it ("首页")
    QString person; // who wrote it (for a resolution: who made the remark)
    QString text;   // the remark's or reply's text: its first line is shown
    QString link;   // opens the pin
};

struct chat_digest {
    QString project;   // the folder's name
    QString list_link; // where everything can be seen (the prototype)
    bool private_server = false;
    std::vector<digest_item> items;
};

struct chat_request {
    QByteArray url;
    QByteArray body;
    // How many items it holds; the rest are counted in it.
    std::size_t items = 0;
};

// The request for `digest`, made at `now_ms` (Unix milliseconds).
chat_request make_chat_request(const chat_target &target, const chat_digest &digest, std::int64_t now_ms);
// A message that says the robot is set up right ("发送测试消息").
chat_request make_test_request(const chat_target &target, const QString &project, std::int64_t now_ms);

// The largest body or text each platform takes, in bytes.
std::size_t chat_size_limit(chat_kind kind);

struct chat_reply {
    bool ok = false;
    // The platform's words and code ("sign not match（310000）"), or why nothing came back.
    QString words;
    // Worth another try later (rate limits, the server's own trouble).
    bool retry = false;
};
chat_reply read_chat_reply(chat_kind kind, long http_status, const QByteArray &body);
