#include "support/ClassEntries.h"

#include "platform/RegFile.h"
#include "platform/RegistryKey.h"

#include <gtest/gtest.h>

namespace kestrine::test {

using namespace platform;
using automation::ClassRegistration;

QString ClassEntries::text(const QString& path, const QString& name) const
{
    RegistryKey key;
    if (RegistryKey::open(m_store, ClassesRoot, path, RegAccess::Read, &key) != RegOk)
        return QStringLiteral("<none>");
    QByteArray data;
    if (m_store.queryValue(key.handle(), name, nullptr, &data) != RegOk)
        return QStringLiteral("<none>");
    // A trailing NUL in the stored string is dropped so that comparisons with plain text match
    // exactly.
    if (data.endsWith('\0'))
        data.chop(1);
    return QString::fromUtf8(data);
}

bool ClassEntries::exists(const QString& path) const
{
    RegistryKey key;
    return RegistryKey::open(m_store, ClassesRoot, path, RegAccess::Read, &key) == RegOk;
}

QByteArray ClassEntries::exported() const
{
    QByteArray bytes;
    const Status status = RegFile::exportBytes(m_store, QStringLiteral("HKEY_CLASSES_ROOT"), &bytes);
    // A failed export is a non-fatal expectation, and the bytes, possibly empty, are still
    // returned.
    EXPECT_TRUE(status.isOk()) << status.message().toStdString();
    return bytes;
}

void ClassEntries::registerNeighbour() const
{
    ClassRegistration::ClassEntry e;
    e.progId = QStringLiteral("Other.Thing");
    e.classId = QStringLiteral("{AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE}");
    e.server = ClassRegistration::Server::bus(QStringLiteral("org.example.Other1"));
    e.typeLibId = QStringLiteral("{ABABABAB-BBBB-CCCC-DDDD-EEEEEEEEEEEE}");
    // In a void helper, ASSERT only returns from the helper; the calling test goes on unless it
    // checks HasFatalFailure.
    ASSERT_TRUE(ClassRegistration::registerClass(m_store, e).isOk());
}

} // namespace kestrine::test
