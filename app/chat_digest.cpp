/*
 * Compares a folder's remarks with the ids its group was last told of and lists the differences in
 * the order of the remarks. The id sets are rebuilt from the present remarks, so a deleted one
 * drops out. Nothing is written back to `told`; the result carries the new state beside the items.
 */
#include "app/chat_digest.h"

#include "app/remark_export.h"

digest_made digest_since(const chat_settings &told, const std::vector<remark> &remarks,
                         const std::function<QString(const remark &)> &link_of)
{
    digest_made made;
    made.newest_reply = told.told_reply;
    for (const remark &r : remarks) {
        const bool resolved = r.state == remark_state::resolved;
        (resolved ? made.resolved : made.open).insert(r.id);
        // A remark told as resolved and since reopened makes no item, but moves to the open set,
        // so resolving it again is news.
        const bool known = told.told_open.count(r.id) || told.told_resolved.count(r.id);
        const QString page = remark_page_text(r.page).mid(1);
        if (!known) {
            made.items.push_back({digest_item::what::remark, page, QString::fromStdString(r.author), QString::fromStdString(r.text), link_of(r)});
        } else if (resolved && told.told_open.count(r.id)) {
            made.items.push_back({digest_item::what::resolved, page, QString::fromStdString(r.author), QString::fromStdString(r.text), link_of(r)});
        }
        for (const remark_reply &reply : r.replies) {
            // With told_reply 12, replies 11 and 13 on a known remark give one item, for 13.
            // Replies on a new remark are not listed, yet still raise newest_reply.
            if (reply.id > told.told_reply && known)
                made.items.push_back({digest_item::what::reply, page, QString::fromStdString(reply.author), QString::fromStdString(reply.text), link_of(r)});
            made.newest_reply = std::max(made.newest_reply, reply.id);
        }
    }
    return made;
}
