#pragma once

#include "QtPrinters.h"
#include "registry/RegEntry.h"
#include "support/TempRegistry.h"
#include "util/PathMap.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace kestrine::test {

// A fresh settings store and a fresh KESTRINE_HOME, so that drive C: is a new
// empty folder of this test. Files are made with native paths below it.
class DriveFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_home.isValid());
        m_savedHome = qgetenv("KESTRINE_HOME");
        m_hadHome = qEnvironmentVariableIsSet("KESTRINE_HOME");
        qputenv("KESTRINE_HOME", m_home.path().toUtf8());
    }

    void TearDown() override
    {
        if (m_hadHome)
            qputenv("KESTRINE_HOME", m_savedHome);
        else
            qunsetenv("KESTRINE_HOME");
    }

    // The native folder of drive C: for this test.
    QString driveC() const { return m_home.path() + QStringLiteral("/drive_c"); }

    // Creates a file (and its folders) below drive C: with `content`.
    QString makeFile(const QString& relative, const QByteArray& content = "x")
    {
        const QString path = driveC() + u'/' + relative;
        QDir().mkpath(QFileInfo(path).path());
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly)) << path.toStdString();
        file.write(content);
        return path;
    }

    QString makeDir(const QString& relative)
    {
        const QString path = driveC() + u'/' + relative;
        EXPECT_TRUE(QDir().mkpath(path));
        return path;
    }

    // Writes an entry of the drive table.
    static void setDrive(const QString& name, const QString& folder)
    {
        RegEntry entry;
        entry.setDefaultRoot(QLatin1String(PathMap::DriveTableRoot));
        entry.CreateKey(QLatin1String(PathMap::DriveTableKey));
        entry.SetString(name, folder);
    }

    TempRegistry m_registry;
    QTemporaryDir m_home;
    QByteArray m_savedHome;
    bool m_hadHome = false;
};

} // namespace kestrine::test
