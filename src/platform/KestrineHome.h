#pragma once

#include <QDir>
#include <QString>

namespace kestrine::platform {

// The folder of Kestrine's own data: $KESTRINE_HOME, else
// $XDG_DATA_HOME/kestrine, else ~/.local/share/kestrine. Not created here.
inline QString kestrineHome()
{
    const QString home = qEnvironmentVariable("KESTRINE_HOME");
    if (!home.isEmpty())
        return home;
    const QString xdg = qEnvironmentVariable("XDG_DATA_HOME");
    if (!xdg.isEmpty())
        return xdg + QStringLiteral("/kestrine");
    return QDir::homePath() + QStringLiteral("/.local/share/kestrine");
}

} // namespace kestrine::platform
