#pragma once
// Text that came from outside (a worker's log, a colleague's remark) as the window shows it: plain,
// and whatever would reorder or hide what follows (a control or format character: bidirectional
// overrides, zero-width marks) shown as a replacement mark. Line ends stay.
#include <QString>

inline QString shown_text(QString text)
{
    for (QChar &c : text) {
        const QChar::Category category = c.category();
        if (category == QChar::Other_Format || (category == QChar::Other_Control && c != u'\n'))
            c = QChar::ReplacementCharacter;
    }
    return text;
}
