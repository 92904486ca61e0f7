/*
 * Builds automation errors. The constructor stores the number, source and description, and
 * precomputes the text that what() returns. Each named factory pairs one enum number with its
 * fixed runtime message and builds the error through brace initialization of that constructor, so
 * a caller writes, for example, `throw AutomationError::typeMismatch(source)`.
 */
#include "automation/AutomationError.h"

namespace kestrine::automation {

AutomationError::AutomationError(int number, QString source, QString description)
    : m_number(number), m_source(std::move(source)), m_description(std::move(description))
{
    // The text is built once because what() hands out a pointer into m_what, which lives as long
    // as the error does. The first arg fills %1, then the two-string arg fills %2 and %3; number
    // 13, source "A.B" and "Type mismatch" give "error 13 (A.B): Type mismatch".
    m_what = QStringLiteral("error %1 (%2): %3").arg(m_number).arg(m_source, m_description).toUtf8();
}

AutomationError AutomationError::overflow(const QString& source)
{
    return {Overflow, source, QStringLiteral("Overflow")};
}

AutomationError AutomationError::typeMismatch(const QString& source)
{
    return {TypeMismatch, source, QStringLiteral("Type mismatch")};
}

AutomationError AutomationError::invalidUseOfNull(const QString& source)
{
    return {InvalidUseOfNull, source, QStringLiteral("Invalid use of Null")};
}

AutomationError AutomationError::cannotCreateObject(const QString& progId)
{
    // Here the ProgID itself serves as the source, so the failing class name shows in the text.
    return {CannotCreateObject, progId, QStringLiteral("ActiveX component can't create object")};
}

AutomationError AutomationError::objectRequired(const QString& source)
{
    return {ObjectRequired, source, QStringLiteral("Object required")};
}

AutomationError AutomationError::objectNotSet(const QString& source)
{
    return {ObjectNotSet, source, QStringLiteral("Object variable or With block variable not set")};
}

AutomationError AutomationError::memberNotFound(const QString& source, const QString& member)
{
    // The member name goes into the description, not the source, so the source still names the
    // caller.
    return {MemberNotFound, source,
            QStringLiteral("Object doesn't support this property or method: %1").arg(member)};
}

AutomationError AutomationError::wrongArgumentCount(const QString& source, const QString& member)
{
    return {WrongArgumentCount, source,
            QStringLiteral("Wrong number of arguments or invalid property assignment: %1").arg(member)};
}

AutomationError AutomationError::invalidProcedureCall(const QString& source)
{
    return {InvalidProcedureCall, source, QStringLiteral("Invalid procedure call or argument")};
}

AutomationError AutomationError::subscriptOutOfRange(const QString& source)
{
    return {SubscriptOutOfRange, source, QStringLiteral("Subscript out of range")};
}

AutomationError AutomationError::internal(const QString& source, const QString& what)
{
    // The caller's explanation follows a colon after the fixed text, as in outOfStackSpace below.
    return {InternalError, source, QStringLiteral("Internal error: %1").arg(what)};
}

AutomationError AutomationError::outOfStackSpace(const QString& source, const QString& why)
{
    return {OutOfStackSpace, source, QStringLiteral("Out of stack space: %1").arg(why)};
}

} // namespace kestrine::automation
