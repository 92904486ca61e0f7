#pragma once

#include "registry/RegEntry.h"
#include "support/TempRegistry.h"
#include "text/modStringRes.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLibraryInfo>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <map>
#include <ostream>

// Readable QString values in test failure messages.
QT_BEGIN_NAMESPACE
inline void PrintTo(const QString& text, std::ostream* os)
{
    *os << '"' << text.toStdString() << '"';
}
inline void PrintTo(const QStringList& list, std::ostream* os)
{
    *os << '{';
    for (qsizetype i = 0; i < list.size(); ++i)
        *os << (i ? ", \"" : "\"") << list[i].toStdString() << '"';
    *os << '}';
}
QT_END_NAMESPACE

namespace kestrine::test {

// Writes an id-based translation source holding `texts` and compiles it with
// lrelease into `path`, exactly as the build makes the shipped libraries.
inline void buildTextLibrary(const QString& path, const std::map<int, QString>& texts,
                             const QString& language = QStringLiteral("en_US"))
{
    QString ts = QStringLiteral("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<!DOCTYPE TS>\n"
                                "<TS version=\"2.1\" language=\"%1\" sourcelanguage=\"en_US\">\n"
                                "<context>\n<name></name>\n").arg(language);
    for (const auto& [id, text] : texts) {
        ts += QStringLiteral("<message id=\"%1\"><source>%2</source><translation>%2</translation></message>\n")
                  .arg(id)
                  .arg(text.toHtmlEscaped());
    }
    ts += QStringLiteral("</context>\n</TS>\n");

    QTemporaryDir work;
    const QString source = work.path() + QStringLiteral("/texts.ts");
    QFile file(source);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(ts.toUtf8());
    file.close();
    QDir().mkpath(QFileInfo(path).path());

    QProcess lrelease;
    lrelease.setProcessChannelMode(QProcess::MergedChannels);
    lrelease.start(QLibraryInfo::path(QLibraryInfo::BinariesPath) + QStringLiteral("/lrelease"),
                   {QStringLiteral("-idbased"), QStringLiteral("-silent"), source, QStringLiteral("-qm"), path});
    ASSERT_TRUE(lrelease.waitForFinished(60000));
    ASSERT_EQ(lrelease.exitCode(), 0) << lrelease.readAll().toStdString();
    ASSERT_TRUE(QFileInfo::exists(path)) << path.toStdString();
}

// The folder the build places the shipped text libraries in: bin/ in the
// build folder, beside the kestrine executable.
inline QString shippedLibraryFolder()
{
#ifdef KESTRINE_BINARY_DIR
    return QStringLiteral(KESTRINE_BINARY_DIR "/bin");
#else
    return QDir::cleanPath(QCoreApplication::applicationDirPath() + QStringLiteral("/../bin"));
#endif
}

// A fresh settings store, a fresh KESTRINE_HOME (drive C:) and an empty
// program folder for the text loader, which starts disabled and is disabled
// again afterwards.
class TextFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_home.isValid() && m_program.isValid());
        m_hadHome = qEnvironmentVariableIsSet("KESTRINE_HOME");
        m_savedHome = qgetenv("KESTRINE_HOME");
        qputenv("KESTRINE_HOME", m_home.path().toUtf8());
        modStringRes::EndResStrings();
        modStringRes::SetResProgramFolder(m_program.path());
    }

    void TearDown() override
    {
        modStringRes::EndResStrings();
        modStringRes::SetResProgramFolder({});
        if (m_hadHome)
            qputenv("KESTRINE_HOME", m_savedHome);
        else
            qunsetenv("KESTRINE_HOME");
    }

    QString programFolder() const { return m_program.path(); }
    QString driveC() const { return m_home.path() + QStringLiteral("/drive_c"); }

    // Puts a library in the program folder: programLibrary("ENU70000.DLL", ...).
    void programLibrary(const QString& name, const std::map<int, QString>& texts)
    {
        buildTextLibrary(programFolder() + u'/' + name, texts);
    }

    static void setInstallDirectory(const QString& directory)
    {
        RegEntry entry;
        entry.CreateKey(QStringLiteral("Common"));
        entry.SetString(QStringLiteral("InstallDirectory"), directory);
    }

    TempRegistry m_registry;
    QTemporaryDir m_home;
    QTemporaryDir m_program;
    QByteArray m_savedHome;
    bool m_hadHome = false;
};

} // namespace kestrine::test
