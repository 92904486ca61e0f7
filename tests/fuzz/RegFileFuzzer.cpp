// Registry-editor files (.reg) as the importer reads them, with two
// properties beyond "does not crash":
//   - a failed import changes nothing: the store exports the same bytes
//     before and after;
//   - import -> export -> import (into a fresh store) -> export gives the
//     same bytes twice.
// Each input gets stores of its own, on tmpfs where there is one.
#include "FuzzSupport.h"

#include "platform/RegFile.h"
#include "platform/RegistryStore.h"

#include <QByteArray>

using kestrine::platform::RegFile;
using kestrine::platform::RegistryStore;
namespace fuzz = kestrine::fuzz;

namespace {

// Something for a failed import to damage: keys on both hives, every kind
// of value, the default value and a key deeper down.
const char SeedSettings[] =
    "Windows Registry Editor Version 5.00\r\n"
    "\r\n"
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Korvatek\\Orvanta]\r\n"
    "@=\"default\"\r\n"
    "\"Name\"=\"Kestrine\"\r\n"
    "\"Count\"=dword:00000007\r\n"
    "\"Raw\"=hex:01,02,03\r\n"
    "\"Path\"=hex(2):25,00,54,00,00,00\r\n"
    "\r\n"
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Korvatek\\Orvanta\\Deeper]\r\n"
    "\"List\"=hex(7):61,00,00,00,62,00,00,00,00,00\r\n"
    "\r\n"
    "[HKEY_CLASSES_ROOT\\Kestrine.Agent]\r\n"
    "@=\"Kestrine Agent\"\r\n";

const QString WholeStore = QStringLiteral("HKEY_LOCAL_MACHINE");

struct ScratchStore {
    QString path = fuzz::scratchPath(QStringLiteral("store"), QStringLiteral(".db"));
    std::shared_ptr<RegistryStore> store = RegistryStore::open(path);
    ScratchStore()
    {
        if (!store->isOpen())
            fuzz::fail("cannot open a scratch store", store->error());
    }
    ~ScratchStore()
    {
        store.reset();
        fuzz::removeStoreFiles(path);
    }
    QByteArray exportAll()
    {
        QByteArray bytes;
        const auto status = RegFile::exportBytes(*store, WholeStore, &bytes);
        if (!status.isOk())
            fuzz::fail("the whole store does not export", status.toString());
        return bytes;
    }
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    fuzz::initProcess(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const QByteArray input(reinterpret_cast<const char*>(data), qsizetype(size));

    ScratchStore first;
    const auto seeded = RegFile::importBytes(*first.store, QByteArray(SeedSettings));
    if (!seeded.isOk())
        fuzz::fail("the seed settings do not import", seeded.toString());
    const QByteArray before = first.exportAll();

    const auto status = RegFile::importBytes(*first.store, input);
    const QByteArray exported = first.exportAll();
    if (!status.isOk()) {
        if (exported != before)
            fuzz::fail("a failed import changed the store", status.toString());
        return 0;
    }

    ScratchStore second;
    const auto again = RegFile::importBytes(*second.store, exported);
    if (!again.isOk())
        fuzz::fail("an exported file does not import", again.toString());
    if (second.exportAll() != exported)
        fuzz::fail("import -> export -> import -> export gives other bytes");
    return 0;
}
