/*
 * Looks names up in a fixed list in list order and renders the list for messages.
 */
#include "scenario/NameList.h"

#include <QStringList>

namespace kestrine::sim {

std::optional<QString> NameList::find(const QString& name, bool exactCase) const
{
    for (const char* n : m_names) {
        // The first match in list order wins, and the result is the list's spelling, not the
        // caller's.
        if (name.compare(QLatin1StringView(n), exactCase ? Qt::CaseSensitive : Qt::CaseInsensitive) == 0)
            return QString::fromLatin1(n);
    }
    return std::nullopt;
}

QString NameList::text() const
{
    QStringList all;
    for (const char* n : m_names)
        all << QString::fromLatin1(n);
    return all.join(QStringLiteral(", "));
}

} // namespace kestrine::sim
