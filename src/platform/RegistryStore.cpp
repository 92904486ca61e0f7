// The settings store's public API: the object, its handles, and the reads
// that are not listings. The state it works on, its invariants and which
// file performs each transition are described in RegistryStoreImpl.h.
#include "platform/RegistryStoreImpl.h"

#include <sqlite3.h>

// Defines the category that RegistryLog.h only declares; exactly one translation unit may hold
// this definition, and every file logging under lcRegistry links against it.
Q_LOGGING_CATEGORY(lcRegistry, "kestrine.registry")

namespace kestrine::platform {

RegistryStore::RegistryStore() : d(std::make_unique<Impl>()) {}

// Defaulted here rather than in the header because std::unique_ptr<Impl> needs Impl to be a
// complete type where it is destroyed, and Impl is only complete after RegistryStoreImpl.h.
RegistryStore::~RegistryStore() = default;

bool RegistryStore::isOpen() const
{
    std::lock_guard lock(d->mutex);
    return d->isOpen;
}

QString RegistryStore::path() const
{
    return d->path;
}

QString RegistryStore::error() const
{
    std::lock_guard lock(d->mutex);
    return d->error;
}

RegStatus RegistryStore::status() const
{
    std::lock_guard lock(d->mutex);
    // A failed store keeps its reason in failure, which is what every operation then answers.
    return d->isOpen ? RegOk : d->failure;
}

Status RegistryStore::statusOf(RegStatus code) const
{
    // Only store failures carry error()'s text; answers such as RegNotFound or RegMoreData get
    // their code alone, so a stale message from an earlier failure is not attached to them.
    return Status::fromCode(code, isStoreFailure(code) ? error() : QString());
}

bool RegistryStore::isReadOnly() const
{
    std::lock_guard lock(d->mutex);
    return d->readOnly;
}

bool RegistryStore::isNew() const
{
    std::lock_guard lock(d->mutex);
    return d->isNew;
}

const RegistryStore::Options& RegistryStore::options() const
{
    return d->options;
}

int RegistryStore::openHandleCount() const
{
    std::lock_guard lock(d->mutex);
    return int(d->handles.size());
}

QString RegistryStore::foldName(const QString& name)
{
    // Folding works in place on a copy and never changes the length: ASCII takes a fast path ('a'
    // 0x61 becomes 'A' 0x41), a surrogate pair is upper-cased as one code point, and a result is
    // written only when it fits the same number of UTF-16 units.
    QString out = name;
    const qsizetype n = out.size();
    QChar* p = out.data();
    for (qsizetype i = 0; i < n; ++i) {
        const char16_t c = p[i].unicode();
        if (c < 0x80) {
            if (c >= u'a' && c <= u'z')
                p[i] = QChar(char16_t(c - 0x20));
        } else if (QChar::isHighSurrogate(c) && i + 1 < n && p[i + 1].isLowSurrogate()) {
            const char32_t upper = QChar::toUpper(QChar::surrogateToUcs4(c, p[i + 1].unicode()));
            if (QChar::requiresSurrogates(upper)) {
                p[i] = QChar(QChar::highSurrogate(upper));
                p[i + 1] = QChar(QChar::lowSurrogate(upper));
            }
            // Skips the low surrogate, which the pair branch has already handled.
            ++i;
        } else {
            const char32_t upper = QChar::toUpper(char32_t(c));
            if (!QChar::requiresSurrogates(upper))
                p[i] = QChar(char16_t(upper));
        }
    }
    return out;
}

// ---- Handles -----------------------------------------------------------------------

RegistryStore::Impl::KeyEntry* RegistryStore::Impl::entry(RegHandle key)
{
    // The two predefined handles map to fixed entries outside the handles map, so they can never
    // be erased or reused.
    if (key == LocalMachineRoot)
        return &machine;
    if (key == ClassesRoot)
        return &classes;
    auto it = handles.find(key);
    return it == handles.end() ? nullptr : &it->second;
}

RegStatus RegistryStore::Impl::useHandle(RegHandle key, std::uint32_t right, KeyEntry** e)
{
    // A failed store answers its failure before the handle is looked at.
    if (!isOpen)
        return failure;
    *e = entry(key);
    if (!*e)
        return RegInvalidHandle;
    // right 0 skips the check; otherwise having any one of the bits in right is enough.
    if (right != 0 && !((*e)->access & right))
        return RegAccessDenied;
    return RegOk;
}

RegHandle RegistryStore::Impl::addHandle(std::int64_t id, const QString& foldedPath, std::uint32_t access)
{
    // Handles step by 4 and wrap to 0x100 past 0x7FFFFF00, skipping values still in use, so a
    // returned handle is always positive and never 0, which RegistryKey treats as no handle.
    // Example: 0x7FFFFEFC is handed out, then 0x7FFFFF00, and the next step gives 0x100.
    while (handles.count(nextHandle) || nextHandle <= 0) {
        nextHandle += 4;
        if (nextHandle <= 0 || nextHandle > 0x7FFFFF00)
            nextHandle = 0x100;
    }
    const RegHandle h = nextHandle;
    nextHandle += 4;
    if (nextHandle > 0x7FFFFF00)
        nextHandle = 0x100;
    KeyEntry e;
    e.id = id;
    e.path = foldedPath;
    e.access = access;
    handles.emplace(h, std::move(e));
    return h;
}

std::uint32_t RegistryStore::Impl::grantedAccess(std::uint32_t access, bool isProtected)
{
    // MaximumAllowed is replaced by Read on a protected key and by AllAccess elsewhere, keeping
    // the other bits. So MaximumAllowed alone opens a protected key for reading, while an explicit
    // write bit is refused in openKey.
    if (access & RegAccess::MaximumAllowed)
        access = (access & ~RegAccess::MaximumAllowed) | (isProtected ? RegAccess::Read : RegAccess::AllAccess);
    return access;
}

bool RegistryStore::Impl::fitsBuffer(std::uint64_t needed, std::uint32_t bufferSize)
{
    // needed is 64-bit so data larger than 4 GiB are compared without wrapping.
    return bufferSize == RegistryStore::Unlimited || needed <= bufferSize;
}

// ---- Keys --------------------------------------------------------------------------

RegStatus RegistryStore::openKey(RegHandle parent, const QString& path, std::uint32_t access, RegHandle* result)
{
    std::lock_guard lock(d->mutex);
    // The lambda may run more than once, so it looks the handle up again on each try instead of
    // keeping an entry from an earlier one.
    return d->retryWhileBusy([&]() -> RegStatus {
        Impl::KeyEntry* e = nullptr;
        // Opening below a handle needs no right on that handle itself.
        RegStatus status = d->useHandle(parent, 0, &e);
        if (status != RegOk)
            return status;
        Impl::ResolvedKey found;
        status = d->resolve(*e, path, &found);
        if (status != RegOk)
            return status;
        const std::uint32_t granted = Impl::grantedAccess(access, found.isProtected);
        if (found.isProtected && (granted & RegAccess::WriteRights))
            return RegAccessDenied;
        *result = d->addHandle(found.id, found.path, granted);
        return RegOk;
    });
}

RegStatus RegistryStore::closeKey(RegHandle key)
{
    std::lock_guard lock(d->mutex);
    // Closing needs neither an open store nor a retry; the predefined handles stay valid.
    if (key == LocalMachineRoot || key == ClassesRoot)
        return RegOk;
    return d->handles.erase(key) ? RegOk : RegInvalidHandle;
}

RegStatus RegistryStore::isProtected(RegHandle parent, const QString& path, bool* result)
{
    std::lock_guard lock(d->mutex);
    return d->retryWhileBusy([&]() -> RegStatus {
        Impl::KeyEntry* e = nullptr;
        RegStatus status = d->useHandle(parent, 0, &e);
        if (status != RegOk)
            return status;
        Impl::ResolvedKey found;
        status = d->resolve(*e, path, &found);
        if (status == RegOk && result)
            *result = found.isProtected;
        return status;
    });
}

RegStatus RegistryStore::keyPath(RegHandle key, QString* path)
{
    std::lock_guard lock(d->mutex);
    return d->retryWhileBusy([&]() -> RegStatus {
        Impl::KeyEntry* e = nullptr;
        const RegStatus status = d->useHandle(key, 0, &e);
        if (status != RegOk)
            return status;
        SqlStatement* s = d->statement(PathUp);
        if (!s)
            return d->prepareFailure();
        SqlStatement::Use use(*s);
        s->bind(1, e->id);
        QStringList names;
        int rc;
        while ((rc = s->step()) == SQLITE_ROW)
            names.append(s->columnText(0));
        if (rc != SQLITE_DONE)
            return d->sqlFailure(rc);
        // No row for the handle's id means the key was deleted after the handle was opened.
        if (names.isEmpty())
            return RegKeyDeleted;
        *path = names.join(QLatin1Char('\\'));
        return RegOk;
    });
}

RegStatus RegistryStore::isWithin(RegHandle parent, const QString& path, RegHandle key, bool* result)
{
    std::lock_guard lock(d->mutex);
    // Works on the stored folded paths alone, without the database, so it neither retries nor
    // needs the key to exist.
    Impl::KeyEntry* base = nullptr;
    const RegStatus status = d->useHandle(parent, 0, &base);
    if (status != RegOk)
        return status;
    Impl::KeyEntry* e = d->entry(key);
    if (!e)
        return RegInvalidHandle;
    // Empty components, a leading "\" included, name no key of their own.
    const QString folded = foldName(path).split(QLatin1Char('\\'), Qt::SkipEmptyParts).join(QLatin1Char('\\'));
    const QString full = folded.isEmpty() ? base->path : base->path + QLatin1Char('\\') + folded;
    *result = full == e->path || full.startsWith(e->path + QLatin1Char('\\'));
    return RegOk;
}

// ---- Values ------------------------------------------------------------------------

RegStatus RegistryStore::queryValue(RegHandle key, const QString& name, std::uint32_t* type, QByteArray* data,
                                    std::uint32_t bufferSize, std::uint32_t* size)
{
    std::lock_guard lock(d->mutex);
    return d->retryWhileBusy([&]() -> RegStatus {
        Impl::KeyEntry* e = nullptr;
        const RegStatus status = d->useHandle(key, RegAccess::QueryValue, &e);
        if (status != RegOk)
            return status;
        // Folding before the cache lookup and the query makes both case-insensitive.
        const QString fold = foldName(name);
        Impl::CachedValue found;
        const std::uint64_t generation = d->cacheGeneration();
        // A generation of 0 bypasses the cache; otherwise an answer is looked up under the key's
        // id and the folded name.
        const Impl::CachedValue* hit = generation != 0 ? d->cache.find(StoreCache::Kind::Value, e->id, fold) : nullptr;
        if (hit) {
            found = *hit;
        } else {
            SqlStatement* s = d->statement(ValueByName);
            if (!s)
                return d->prepareFailure();
            SqlStatement::Use use(*s);
            s->bind(1, e->id).bindText(2, fold);
            const int rc = s->step();
            if (rc != SQLITE_ROW && rc != SQLITE_DONE)
                return d->sqlFailure(rc);
            found.exists = rc == SQLITE_ROW;
            if (found.exists) {
                found.type = std::uint32_t(s->columnInt64(0));
                found.data = s->columnBlob(1);
            }
            // Absent values are cached too (exists false), and only when mayCache accepts the
            // generation read before the query.
            if (d->mayCache(generation))
                d->cache.insert(StoreCache::Kind::Value, e->id, fold, found);
        }
        if (!found.exists)
            return d->answerIfExists(e->id, RegNotFound);
        if (type)
            *type = found.type;
        // type and size are set before the buffer check, so a RegMoreData answer still reports the
        // size needed.
        if (size)
            *size = std::uint32_t(found.data.size());
        if (!Impl::fitsBuffer(std::uint64_t(found.data.size()), bufferSize))
            return RegMoreData;
        if (data)
            *data = found.data;
        return RegOk;
    });
}

RegStatus RegistryStore::queryDefaultValue(RegHandle key, const QString& subKey, QByteArray* data,
                                           std::uint32_t bufferSize)
{
    std::lock_guard lock(d->mutex);
    return d->retryWhileBusy([&]() -> RegStatus {
        Impl::KeyEntry* e = nullptr;
        // Unlike queryValue, this requires no QueryValue right on the handle and reads the
        // database directly, bypassing the cache.
        RegStatus status = d->useHandle(key, 0, &e);
        if (status != RegOk)
            return status;
        Impl::ResolvedKey found;
        status = d->resolve(*e, subKey, &found);
        if (status != RegOk)
            return status;
        SqlStatement* s = d->statement(ValueByName);
        if (!s)
            return d->prepareFailure();
        SqlStatement::Use use(*s);
        // Empty text names the default value; it needs no folding.
        s->bind(1, found.id).bindText(2, QString());
        const int rc = s->step();
        QByteArray bytes;
        if (rc == SQLITE_ROW)
            bytes = s->columnBlob(1);
        else if (rc == SQLITE_DONE)
            bytes = QByteArray(1, '\0');  // an unset default value reads as empty text
        else
            return d->sqlFailure(rc);
        // Example: an unset default value is one byte, so a buffer size of 0 answers RegMoreData.
        if (!Impl::fitsBuffer(std::uint64_t(bytes.size()), bufferSize))
            return RegMoreData;
        if (data)
            *data = bytes;
        return RegOk;
    });
}

} // namespace kestrine::platform
