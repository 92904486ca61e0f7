#pragma once

#include <QByteArray>
#include <QtGlobal>

namespace kestrine::test {

// Sets an environment variable for the scope, and restores it after.
class EnvScope {
public:
    EnvScope(const char* name, const QByteArray& value) : m_name(name), m_had(qEnvironmentVariableIsSet(name)), m_old(qgetenv(name))
    {
        qputenv(name, value);
    }
    ~EnvScope() { m_had ? qputenv(m_name, m_old) : qunsetenv(m_name); }
    EnvScope(const EnvScope&) = delete;
    EnvScope& operator=(const EnvScope&) = delete;

private:
    const char* m_name;
    bool m_had;
    QByteArray m_old;
};

} // namespace kestrine::test
