// Operator text libraries (.qm catalogues under a library's name): the
// checker and the loader must agree, and neither may read outside the data.
#include "FuzzSupport.h"

#include "text/ResLibrary.h"

#include <QByteArray>
#include <QFile>

using kestrine::ResLibrary;
namespace fuzz = kestrine::fuzz;

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    fuzz::initProcess(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    const bool wellFormed = ResLibrary::isWellFormed(bytes);

    const QString path = fuzz::scratchPath(QStringLiteral("ENU70000"), QStringLiteral(".DLL"));
    fuzz::writeFile(path, bytes);
    const std::unique_ptr<ResLibrary> library = ResLibrary::load(path);
    QFile::remove(path);

    if (bool(library) != wellFormed)
        fuzz::fail(wellFormed ? "a well-formed catalogue does not load" : "a malformed catalogue loads");
    if (!library)
        return 0;
    // The texts the agent asks for, and ids no library has.
    int found = 0;
    for (std::int32_t id : {70000, 70001, 70002, 70010, 70100, 70999, 0, -1, 71000, 2147483647})
        found += library->text(id).isNull() ? 0 : 1;
    if (found > library->size())
        fuzz::fail("more texts found than the library holds");
    return 0;
}
