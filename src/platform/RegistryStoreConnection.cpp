// Opening the settings store's file, naming SQLite's failures, and the
// process-wide store.
//
// Opening. The usual connection reads and writes. When that fails because
// nothing can be written (a write-protected file or folder, a read-only file
// system, a full disk: SQLite cannot make the write-ahead log or its shared
// memory) and the file is there, the store is read as it is: first
// read-only, which works where the log's files exist or can be made, then as
// an immutable file, which SQLite reads without the log, so only when the
// log holds nothing. Rejected: falling back to the rollback journal
// (switching modes is itself a write), and an immutable read while a log with
// commits exists (it would show an older store without saying so).
//
// Opening waits for another process by sleeping inside SQLite's busy
// handler, unlike every other operation (RegistryStoreBusyWait.cpp): open()
// runs under the process-wide lock of instance() and with a half-made
// connection, where no other work may run, and the server opens its store
// before it serves anyone.
#include "platform/RegistryStoreImpl.h"

#include "platform/KestrineHome.h"

#include <QDir>
#include <QFileInfo>
#include <QScopeGuard>
#include <QUrl>

#include <sqlite3.h>

#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

namespace kestrine::platform {

namespace {

std::mutex g_instanceMutex;
std::shared_ptr<RegistryStore> g_instance;
QString g_overridePath;
RegistryStore::Options g_defaultOptions;

} // namespace

RegistryStore::Impl::~Impl()
{
    for (auto& s : statements)
        s = SqlStatement();
    sqlite3_close(db);
}

std::shared_ptr<RegistryStore> RegistryStore::open(const QString& path)
{
    return open(path, defaultOptions());
}

std::shared_ptr<RegistryStore> RegistryStore::open(const QString& path, const Options& options)
{
    std::shared_ptr<RegistryStore> store(new RegistryStore());
    Impl& d = *store->d;
    d.path = path;
    d.options = options;
    if (!d.options.wait)
        d.options.wait = StoreWait::plain();
    d.options.waitLimit = std::max(d.options.waitLimit, std::chrono::milliseconds(0));
    if (d.openFile() == RegOk)
        d.checkInvariants();
    return store;
}

RegistryStore::Options RegistryStore::Options::fromEnvironment()
{
    Options options;
    bool ok = false;
    const double seconds = qEnvironmentVariable("KESTRINE_REGISTRY_WAIT").trimmed().toDouble(&ok);
    if (ok && seconds >= 0 && seconds * 1000 <= double(MaxWaitLimit.count()))
        options.waitLimit = std::chrono::milliseconds(std::int64_t(seconds * 1000));
    return options;
}

RegStatus RegistryStore::Impl::failOpen(RegStatus status, const QString& why)
{
    error = QStringLiteral("registry store %1: %2").arg(path, why);
    failure = status;
    isOpen = false;
    return status;
}

RegStatus RegistryStore::Impl::failOpenSql(int rc)
{
    const Status failed = classify(rc);
    return failOpen(failed.code(), failed.message());
}

Status RegistryStore::Impl::writeBlocker() const
{
    const QFileInfo info(path);
    const QString folder = info.absolutePath();
    auto readOnly = [](const QString& why) { return Status::fromCode(RegStoreReadOnly, why); };
    struct statvfs fs {};
    if (::statvfs(QFile::encodeName(folder).constData(), &fs) == 0) {
        if (fs.f_flag & ST_RDONLY)
            return readOnly(QStringLiteral("the file system of %1 is mounted read-only").arg(folder));
        if (fs.f_bavail == 0)
            return Status::fromCode(RegDiskFull, QStringLiteral("the disk holding %1 is full").arg(folder));
    }
    if (::access(QFile::encodeName(folder).constData(), W_OK) != 0)
        return readOnly(QStringLiteral("the folder %1 is write-protected").arg(folder));
    if (info.exists() && ::access(QFile::encodeName(path).constData(), W_OK) != 0)
        return readOnly(QStringLiteral("the file is write-protected"));
    return readOnly(QStringLiteral("the file cannot be written"));
}

Status RegistryStore::Impl::classify(int rc)
{
    const int primary = rc & 0xFF;
    const int systemError = db ? sqlite3_system_errno(db) : 0;
    const QString sqlite = db ? QString::fromUtf8(sqlite3_errmsg(db)) : QStringLiteral("out of memory");
    if (primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB)
        return Status::fromCode(RegCorrupt, QStringLiteral("the file is damaged or not a database (%1)").arg(sqlite));
    if (primary == SQLITE_BUSY || primary == SQLITE_LOCKED) {
        return Status::fromCode(RegStoreBusy,
                                opening ? QStringLiteral("held by another process for longer than %1 s (%2; "
                                                         "KESTRINE_REGISTRY_WAIT sets the wait)")
                                              .arg(seconds(options.waitLimit))
                                              .arg(sqlite)
                                        : QStringLiteral("held by another process (%1)").arg(sqlite));
    }
    if (primary == SQLITE_FULL || systemError == ENOSPC)
        return Status::fromCode(RegDiskFull, QStringLiteral("the disk is full (%1)").arg(sqlite));
    if (primary == SQLITE_READONLY) {
        const Status blocker = writeBlocker();
        return Status::fromCode(blocker.code(),
                                QStringLiteral("cannot be written: %1 (%2)").arg(blocker.message(), sqlite));
    }
    if (systemError != 0)
        return Status::fromCode(RegIoFailed,
                                QStringLiteral("%1 (%2)").arg(sqlite, QString::fromLocal8Bit(std::strerror(systemError))));
    return Status::fromCode(RegIoFailed, sqlite);
}

RegStatus RegistryStore::Impl::sqlFailure(int rc)
{
    const Status failed = classify(rc);
    error = QStringLiteral("registry store %1: %2").arg(path, failed.message());
    // A busy store is tried again; the wait reports when it gives up.
    if (failed.code() != RegStoreBusy)
        qCWarning(lcRegistry).noquote() << error;
    return failed.code();
}

bool RegistryStore::Impl::isStepping() const
{
    for (sqlite3_stmt* s = sqlite3_next_stmt(db, nullptr); s; s = sqlite3_next_stmt(db, s)) {
        if (sqlite3_stmt_busy(s))
            return true;
    }
    return false;
}

bool RegistryStore::Impl::holdsNothing() const
{
    return transactionDepth == 0 && sqlite3_get_autocommit(db) != 0 && !isStepping();
}

// Only opening waits in here (see the top of this file); an operation gives
// up at once and waits outside SQLite.
int RegistryStore::Impl::busyHandler(void* context, int count)
{
    Impl* d = static_cast<Impl*>(context);
    if (!d->opening)
        return 0;
    using namespace std::chrono;
    const auto now = steady_clock::now();
    if (count == 0) {
        d->busySince = now;
        d->busyNoticed = false;
    }
    const auto waited = now - d->busySince;
    if (waited >= d->options.waitLimit)
        return 0;
    if (!d->busyNoticed && waited >= d->options.waitNotice) {
        d->busyNoticed = true;
        qCWarning(lcRegistry).noquote() << QStringLiteral("waiting for registry store %1, held by another process "
                                                          "(up to %2 s)")
                                               .arg(d->path)
                                               .arg(seconds(d->options.waitLimit));
    }
    // Short steps first (most waits are another write of a few ms), then
    // steps of 50 ms; never past the limit.
    const auto left = duration_cast<milliseconds>(d->options.waitLimit - waited);
    const milliseconds step = std::min(milliseconds(count < 10 ? 1 + count * 5 : 50), left);
    std::this_thread::sleep_for(std::max(step, milliseconds(1)));
    return 1;
}

RegStatus RegistryStore::Impl::exec(const char* sql)
{
    const int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
    return rc == SQLITE_OK ? RegOk : sqlFailure(rc);
}

bool RegistryStore::Impl::pragmaInt(const char* sql, int* value)
{
    SqlStatement s(db, sql);
    if (!s.isValid())
        return false;
    const int rc = s.step();
    if (rc != SQLITE_ROW)
        return false;
    *value = int(s.columnInt64(0));
    return true;
}

void RegistryStore::Impl::closeConnection()
{
    for (auto& s : statements)
        s = SqlStatement();
    sqlite3_close(db);
    db = nullptr;
}

RegStatus RegistryStore::Impl::openFile()
{
    opening = true;
    const auto opened = qScopeGuard([this] { opening = false; });
    const QFileInfo info(path);
    if (!info.absoluteDir().exists()) {
        failOpen(RegIoFailed, QStringLiteral("the folder %1 does not exist").arg(info.absolutePath()));
        qCCritical(lcRegistry).noquote() << error;
        return failure;
    }
    const bool existed = info.isFile() && info.size() > 0;
    RegStatus status = openConnection(OpenMode::ReadWrite);
    if (status == RegOk && sqlite3_db_readonly(db, "main") == 1) {
        // SQLite opened a write-protected file for reading by itself.
        readOnly = true;
        readOnlyBlocker = writeBlocker();
    }
    const bool mayReadOnly = status == RegStoreReadOnly || status == RegDiskFull || status == RegIoFailed;
    if (status != RegOk && existed && mayReadOnly) {
        const QString firstError = error;
        const RegStatus firstStatus = status;
        const Status blocker = writeBlocker();
        closeConnection();
        status = openConnection(OpenMode::ReadOnly);
        const QFileInfo log(path + QStringLiteral("-wal"));
        if (status != RegOk && !(log.exists() && log.size() > 0)) {
            closeConnection();
            status = openConnection(OpenMode::Immutable);
        }
        if (status == RegOk) {
            readOnly = true;
            readOnlyBlocker = blocker;
        } else {
            // Not readable as it is either: the first failure says why.
            closeConnection();
            error = firstError;
            failure = firstStatus;
        }
    }
    if (status != RegOk) {
        qCCritical(lcRegistry).noquote() << error;
        return failure;
    }
    if (readOnly) {
        qCWarning(lcRegistry).noquote()
            << QStringLiteral("registry store %1 is open for reading only: %2").arg(path, readOnlyBlocker.message());
    }
    return RegOk;
}

RegStatus RegistryStore::Impl::openConnection(OpenMode mode)
{
    QByteArray file = QFile::encodeName(path);
    int flags = SQLITE_OPEN_NOMUTEX;
    if (mode == OpenMode::ReadWrite) {
        flags |= SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
    } else {
        // A URI, so the file name must be escaped as one.
        file = "file:" + QUrl::toPercentEncoding(QString::fromLocal8Bit(file), "/") + "?mode=ro"
            + (mode == OpenMode::Immutable ? "&immutable=1" : "");
        flags |= SQLITE_OPEN_READONLY | SQLITE_OPEN_URI;
    }
    int rc = sqlite3_open_v2(file.constData(), &db, flags, nullptr);
    if (rc != SQLITE_OK)
        return failOpenSql(rc);
    sqlite3_extended_result_codes(db, 1);
    sqlite3_busy_handler(db, &Impl::busyHandler, this);
    // The file may come from anywhere: no functions with side effects from its
    // schema, no writes to it that bypass SQL.
    sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);

    // The first read of the file: a file that is not a database fails here.
    int appId = 0, version = 0, objects = 0;
    if (!pragmaInt("PRAGMA application_id", &appId) || !pragmaInt("PRAGMA user_version", &version)
        || !pragmaInt("SELECT count(*) FROM sqlite_schema", &objects)) {
        return failOpenSql(sqlite3_errcode(db));
    }
    const bool blank = appId == 0 && version == 0 && objects == 0;
    const RegStatus schema = checkSchemaVersion(appId, version, blank);
    if (schema != RegOk)
        return schema;
    if (mode != OpenMode::ReadWrite && blank)
        return failOpen(RegStoreReadOnly, QStringLiteral("the file is empty and cannot be made a store"));

    if (mode == OpenMode::ReadWrite) {
        // Journal mode is a property of the file; switching needs no transaction.
        SqlStatement s(db, "PRAGMA journal_mode = WAL");
        rc = s.step();
        const QString mode = rc == SQLITE_ROW ? s.columnText(0).toLower() : QString();
        if (rc != SQLITE_ROW)
            return failOpenSql(sqlite3_errcode(db));
        if (mode != QLatin1String("wal"))
            return failOpen(RegIoFailed, QStringLiteral("cannot use write-ahead logging (journal mode %1)").arg(mode));
        if (exec("PRAGMA synchronous = FULL") != RegOk || exec("PRAGMA foreign_keys = ON") != RegOk)
            return failOpenSql(sqlite3_errcode(db));
    }

    const RegStatus adopted = adoptSchema(blank);
    if (adopted != RegOk)
        return adopted;
    isOpen = true;
    error.clear();
    return RegOk;
}

// ---- The process-wide store --------------------------------------------------------

std::shared_ptr<RegistryStore> RegistryStore::instance()
{
    std::lock_guard lock(g_instanceMutex);
    if (!g_instance) {
        QString path = g_overridePath;
        if (path.isEmpty())
            path = qEnvironmentVariable("KESTRINE_REGISTRY");
        if (path.isEmpty()) {
            const QString home = kestrineHome();
            QDir().mkpath(home);
            path = home + QStringLiteral("/registry.db");
        }
        g_instance = open(path, g_defaultOptions);
        // A store the user named and we just made is often a mistyped name.
        if (g_instance->isNew() && g_overridePath.isEmpty() && !qEnvironmentVariableIsEmpty("KESTRINE_REGISTRY"))
            qCWarning(lcRegistry).noquote() << QStringLiteral("creating new settings store %1 (named by "
                                                              "KESTRINE_REGISTRY)")
                                                   .arg(path);
    }
    return g_instance;
}

QString RegistryStore::defaultPath()
{
    std::lock_guard lock(g_instanceMutex);
    if (!g_overridePath.isEmpty())
        return g_overridePath;
    const QString fromEnvironment = qEnvironmentVariable("KESTRINE_REGISTRY");
    if (!fromEnvironment.isEmpty())
        return fromEnvironment;
    return kestrineHome() + QStringLiteral("/registry.db");
}

RegistryStore::Options RegistryStore::defaultOptions()
{
    std::lock_guard lock(g_instanceMutex);
    return g_defaultOptions;
}

RegistryStore::Options RegistryStore::setDefaultOptions(const Options& options)
{
    std::shared_ptr<RegistryStore> previous;  // released outside the lock
    std::lock_guard lock(g_instanceMutex);
    Options before = std::exchange(g_defaultOptions, options);
    previous = std::move(g_instance);
    return before;
}

QString RegistryStore::setDefaultPath(const QString& path)
{
    std::shared_ptr<RegistryStore> previous;  // released outside the lock
    std::lock_guard lock(g_instanceMutex);
    QString before = g_overridePath;
    g_overridePath = path;
    previous = std::move(g_instance);
    return before;
}

} // namespace kestrine::platform
