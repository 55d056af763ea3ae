/*
 * Two constant tables, one for the on/off options and one for the settings that have a dialog, and
 * the functions that hand out their rows. A row is found by using the enum value as an array
 * index, without a search, so the order of the rows matters, and the static_asserts stop the build
 * when a row is out of place. The rows have static storage, so a reference handed out stays valid
 * for the whole run.
 */
#include "app/folder_option_rules.h"

#include "common/worker_protocol.h"

namespace {

constexpr std::array<folder_option_rule, FOLDER_OPTION_COUNT> RULES{{
    {folder_option::live_reload, "live_reload", false, std::nullopt, LIVE_RELOAD_ON_COMMAND, LIVE_RELOAD_OFF_COMMAND, {},
     "自动刷新", "文件夹中的文件改变后，已打开的页面自动刷新", "无法保存是否自动刷新：", true},
    {folder_option::collect_remarks, "collect_remarks", false, std::nullopt, REVIEW_ON_COMMAND, REVIEW_OFF_COMMAND, REVIEW_FLAG,
     "收集批注", "同事可以在页面上留下批注，你在这里查看和回复", "无法保存是否收集批注：", true},
    {folder_option::keep_versions, "keep_versions", false, folder_option::collect_remarks, VERSIONS_ON_COMMAND,
     VERSIONS_OFF_COMMAND, VERSIONS_FLAG, "保留历史版本",
     "每次重新导出后，把这一版的文件保存在程序文件夹中（没有改动的文件只存一份）", "无法保存是否保留历史版本：", true},
    {folder_option::only_invited, "only_invited", false, std::nullopt, PRIVATE_ON_COMMAND, PRIVATE_OFF_COMMAND, PRIVATE_FLAG,
     "仅限受邀的人访问", "只有收到自己专属链接的人才能打开", "无法保存是否仅限受邀的人访问：", true},
}};

constexpr std::array<folder_setting_rule, FOLDER_SETTING_COUNT> SETTINGS{{
    {folder_setting::chat, "chat", "发到群聊…", "把新批注汇总发到企业微信、钉钉或飞书的群聊", folder_option::collect_remarks},
    {folder_setting::publish, "publish", "发布…", "把当前的文件作为完整的只读副本发布到团队的存储（%1）", std::nullopt},
    {folder_setting::invited, "invited", "邀请…", "给一位同事一个只属于他的链接，随时可以取消", std::nullopt},
}};

// The tables are read by their place: each row sits where its value says.
template <typename Table, typename Field> constexpr bool in_order(const Table &table, Field field)
{
    // If the rows of collect_remarks (1) and keep_versions (2) were swapped, i = 1 would meet the
    // value 2 and the build would stop.
    for (std::size_t i = 0; i < table.size(); ++i)
        if (std::size_t(table[i].*field) != i)
            return false;
    return true;
}
static_assert(in_order(RULES, &folder_option_rule::option));
static_assert(in_order(SETTINGS, &folder_setting_rule::setting));

} // namespace

const std::array<folder_option_rule, FOLDER_OPTION_COUNT> &folder_option_rules()
{
    return RULES;
}

const folder_option_rule &rule_of(folder_option option)
{
    return RULES[std::size_t(option)];
}

const folder_setting_rule &rule_of(folder_setting setting)
{
    return SETTINGS[std::size_t(setting)];
}
