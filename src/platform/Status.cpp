/*
 * Builds the derived forms of a Status. atLine() and withContext() return altered copies of a
 * failure and hand success back unchanged, and toString() gives the text for people. Each falls
 * back to codeName() when the failure carries no message.
 */
#include "platform/Status.h"

namespace kestrine::platform {

Status Status::atLine(int line) const
{
    Status s = *this;
    if (!isOk())
        s.m_line = line;
    return s;
}

Status Status::withContext(const QString& context) const
{
    if (isOk())
        return *this;
    Status s = *this;
    s.m_message = context + QStringLiteral(": ") + (m_message.isEmpty() ? codeName(m_code) : m_message);
    return s;
}

QString Status::toString() const
{
    const QString text = m_message.isEmpty() ? codeName(m_code) : m_message;
    return m_line > 0 ? QStringLiteral("line %1: %2").arg(m_line).arg(text) : text;
}

QString Status::codeName(std::int32_t code)
{
    switch (code) {
    case InvalidData: return QStringLiteral("invalid data");
    case IoError: return QStringLiteral("input/output failed");
    case LoadFailed: return QStringLiteral("library not loaded");
    case ProcessFailed: return QStringLiteral("process failed");
    case Unavailable: return QStringLiteral("unavailable");
    }
    // Codes outside the five above, the settings store's among them, are named by regStatusText().
    return regStatusText(code);
}

} // namespace kestrine::platform
