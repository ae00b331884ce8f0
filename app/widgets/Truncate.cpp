/*
 * Walks back from the end through spaces until the cut point fits; for example, "aa bb cc" with
 * limit 4 ends at 5, then at 2, giving "aa...".
 */
#include "app/widgets/Truncate.h"

QString truncateByWordWithLimit(const QString& text, unsigned limit)
{
    qsizetype end = text.size();
    while (end > static_cast<qsizetype>(limit)) {
        // The last space strictly before `end`.
        const qsizetype space = end == 0 ? -1 : text.lastIndexOf(QLatin1Char(' '), end - 1);
        if (space < 0)
            break;
        end = space;
    }
    if (end == text.size())
        return text;
    return text.left(end) + QStringLiteral("...");
}
