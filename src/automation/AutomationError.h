#pragma once

#include "automation/Export.h"
#include <QString>
#include <exception>

namespace kestrine::automation {

// An automation error: a number, the source that raised it (class and
// procedure joined by a point, such as "RegEntry.OpenInternal") and a
// description. Raised with `throw`, it travels to the caller of a late-bound
// call as the failure of that call, exactly as an error raised inside an
// automation server reaches its client.
//
// Named factories give the standard runtime errors the system relies on.
class KESTRINE_EXPORT AutomationError : public std::exception {
public:
    AutomationError(int number, QString source, QString description);

    int number() const { return m_number; }
    const QString& source() const { return m_source; }
    const QString& description() const { return m_description; }
    const char* what() const noexcept override { return m_what.constData(); }

    // The runtime's own numbers and texts.
    static AutomationError overflow(const QString& source = {});              // 6
    static AutomationError typeMismatch(const QString& source = {});          // 13
    static AutomationError invalidUseOfNull(const QString& source = {});      // 94
    static AutomationError cannotCreateObject(const QString& progId);         // 429
    static AutomationError objectRequired(const QString& source = {});        // 424
    static AutomationError objectNotSet(const QString& source = {});          // 91
    static AutomationError memberNotFound(const QString& source, const QString& member); // 438
    static AutomationError wrongArgumentCount(const QString& source, const QString& member); // 450
    static AutomationError invalidProcedureCall(const QString& source = {}); // 5
    static AutomationError subscriptOutOfRange(const QString& source = {});   // 9
    static AutomationError internal(const QString& source, const QString& what); // 51
    static AutomationError outOfStackSpace(const QString& source, const QString& why); // 28

    enum Number {
        InvalidProcedureCall = 5,
        Overflow = 6,
        SubscriptOutOfRange = 9,
        TypeMismatch = 13,
        OutOfStackSpace = 28,
        InternalError = 51,
        ObjectNotSet = 91,
        InvalidUseOfNull = 94,
        ObjectRequired = 424,
        CannotCreateObject = 429,
        MemberNotFound = 438,
        WrongArgumentCount = 450,
    };

private:
    int m_number;
    QString m_source;
    QString m_description;
    QByteArray m_what;
};

} // namespace kestrine::automation
