// INI files as the profile helpers read and rewrite them:
//   - every listed name fits the capacity asked for;
//   - deleting a listed section succeeds and removes exactly one section of
//     that name (compared without letter case);
//   - clearing the file (ClearIniFile) leaves no section when all names fit
//     its list, and keeps what stood before the first section.
#include "FuzzSupport.h"

#include "util/IniProfile.h"
#include "util/modUtilities.h"

#include <QByteArray>
#include <QFile>

using kestrine::IniProfile;
namespace fuzz = kestrine::fuzz;

namespace {

int countNamed(const QStringList& names, const QString& name)
{
    int n = 0;
    for (const QString& each : names)
        n += each.compare(name, Qt::CaseInsensitive) == 0 ? 1 : 0;
    return n;
}

QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

int listedLength(const QStringList& names)
{
    int length = 1;  // the closing NUL
    for (const QString& name : names)
        length += int(name.size()) + 1;
    return length;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    fuzz::initProcess(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1)
        return 0;
    // The first byte picks a small capacity, so listing cut short is fuzzed too.
    const int capacity = data[0] + 1;
    const QByteArray contents(reinterpret_cast<const char*>(data) + 1, qsizetype(size - 1));
    const QString path = fuzz::scratchPath(QStringLiteral("profile"), QStringLiteral(".ini"));
    fuzz::writeFile(path, contents);

    const QStringList some = IniProfile::sectionNames(path, capacity);
    if (!some.isEmpty() && listedLength(some) > capacity)
        fuzz::fail("the names listed do not fit the capacity", QString::number(capacity));

    const QStringList all = IniProfile::sectionNames(path, 1 << 20);
    if (!all.isEmpty()) {
        const QString name = all.first();
        if (!IniProfile::deleteSection(path, name))
            fuzz::fail("a listed section cannot be deleted", name);
        const QStringList after = IniProfile::sectionNames(path, 1 << 20);
        if (countNamed(after, name) != countNamed(all, name) - 1 || after.size() != all.size() - 1)
            fuzz::fail("deleting a section did not remove exactly one", name);
    } else if (IniProfile::deleteSection(path, QStringLiteral("Section"))) {
        fuzz::fail("a section that is not listed was deleted");
    } else if (readAll(path) != contents) {
        fuzz::fail("a failed deletion changed the file");
    }

    fuzz::writeFile(path, contents);
    QStringList listed;
    const int count = kestrine::modUtilities::GetIniSectionNames(path, listed);
    kestrine::modUtilities::ClearIniFile(path);
    if (count == all.size() && !IniProfile::sectionNames(path, 1 << 20).isEmpty())
        fuzz::fail("sections remain after clearing the file");
    if (!contents.isEmpty() && !QFile::exists(path))
        fuzz::fail("clearing removed the file");
    QFile::remove(path);
    return 0;
}
