/*
 * Sets up the process once for every harness and hands out scratch files: initProcess picks a
 * scratch folder, points Kestrine's home and registry variables into it, prepares the apartment
 * and creates the QApplication; the path helpers below rely on g_scratch having been set there
 * first.
 */
#include "FuzzSupport.h"

#include "agent/Agent.h"
#include "automation/Apartment.h"
#include "text/OperatorChannel.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

namespace kestrine::fuzz {

namespace {

QTemporaryDir* g_scratch = nullptr;
// Shared by every scratchPath call and never reset, so no path is handed out twice within one
// process.
int g_counter = 0;

} // namespace

void initProcess(int* argc, char*** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    const QString shm = QStringLiteral("/dev/shm");
    const QFileInfo shmInfo(shm);
    // Falls back to the system temporary folder when /dev/shm is missing or not writable.
    const QString base = shmInfo.isDir() && shmInfo.isWritable() ? shm : QDir::tempPath();
    // Lives as long as the process: libFuzzer ends it with exit().
    g_scratch = new QTemporaryDir(base + QStringLiteral("/kestrine-fuzz-XXXXXX"));
    if (!g_scratch->isValid())
        fail("no scratch folder", base);
    // Set before the apartment and the application are brought up below.
    qputenv("KESTRINE_HOME", g_scratch->path().toUtf8());
    qputenv("KESTRINE_REGISTRY", (g_scratch->path() + QStringLiteral("/registry.db")).toUtf8());
    automation::Apartment::prepareProcess();
    // QApplication keeps references to argc and argv for its whole life.
    new QApplication(*argc, *argv);
    OperatorChannel::setKind(OperatorChannel::Kind::Nobody);
    // The process's classes, as kestrine sim sets them up.
    Agent::registerClass();
}

QString scratchDir()
{
    return g_scratch->path();
}

QString scratchPath(const QString& stem, const QString& suffix)
{
    // Incremented before use, so a first call with stem "profile" and suffix ".ini" gives
    // "<dir>/profile-1.ini".
    return QStringLiteral("%1/%2-%3%4").arg(scratchDir(), stem).arg(++g_counter).arg(suffix);
}

void removeStoreFiles(const QString& path)
{
    for (const char* suffix : {"", "-wal", "-shm", "-journal"})
        QFile::remove(path + QLatin1String(suffix));
}

void writeFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size())
        fail("cannot write a scratch file", path);
}

QString programFolder()
{
    return QStringLiteral(KESTRINE_BINARY_DIR "/bin");
}

QString settingsDir()
{
    return QStringLiteral(KESTRINE_FUZZ_SETTINGS_DIR);
}

void fail(const char* what, const QString& detail)
{
    std::fprintf(stderr, "fuzz: %s\n", what);
    if (!detail.isEmpty())
        std::fprintf(stderr, "%s\n", detail.toLocal8Bit().constData());
    std::fflush(stderr);
    std::abort();
}

} // namespace kestrine::fuzz
