// The smallest host of libkestrine-client: it is built against an installed
// Kestrine alone (pkg-config kestrine-client, or CMake's
// find_package(Kestrine)) to show that the installed headers compile with
// nothing but <prefix>/include, that it links, and that the library loads
// and works across its boundary: a Variant holding an object, and an
// AutomationError thrown inside the library and caught here by its type.
//
// usage: host [ADDRESS]   (default: a bus address where no bus listens)
// Exit status: 0 it went as described (the bus was not reached: 440); 1 not.
#include <kestrine/client/Session.h>

#include <QCoreApplication>

#include <cstdio>

using namespace kestrine::client;

namespace {

// An object of the host's own, as a host serves them to the agent.
class Probe : public Dispatch {
public:
    Probe() : Dispatch(Party::Host) {}
    QString typeName() const override { return QStringLiteral("Probe"); }
    const MemberTable& members() const override
    {
        static const MemberTable table{};
        return table;
    }
};

} // namespace

int main(int argc, char** argv)
{
    Session::prepareProcess();
    QCoreApplication app(argc, argv);
    const QString address = argc > 1 ? QString::fromLocal8Bit(argv[1])
                                     : QStringLiteral("unix:path=/nonexistent/kestrine-link-host/bus");
    const Variant object{ObjectRef(new Probe)};
    if (!object.toObject()) {
        std::fprintf(stderr, "host: a Variant lost its object\n");
        return 1;
    }
    try {
        Session session(address);
        std::fprintf(stderr, "host: connected to %s, which should not be there\n", qPrintable(address));
        return 1;
    } catch (const AutomationError& e) {
        std::printf("host: libkestrine-client loaded; no bus: %d %s\n", e.number(), qPrintable(e.description()));
        return e.number() == 440 ? 0 : 1;
    }
}
