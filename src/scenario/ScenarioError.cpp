/*
 * Joins the non-empty file and place with the message by ": "; a bare message prints alone.
 */
#include "scenario/ScenarioError.h"

#include <QStringList>

namespace kestrine::sim {

QString ScenarioError::toString() const
{
    QStringList parts;
    if (!file.isEmpty())
        parts << file;
    if (!place.isEmpty())
        parts << place;
    parts << message;
    return parts.join(QStringLiteral(": "));
}

} // namespace kestrine::sim
