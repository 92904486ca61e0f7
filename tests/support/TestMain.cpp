// Test entry point: a Qt application on the offscreen platform (no display is
// needed), test artifacts under the build folder, Kestrine's data folder and settings store in a temporary folder
// (no test touches the user's own), then GoogleTest.
#include "agent/Agent.h"
#include "automation/Apartment.h"
#include "text/OperatorChannel.h"

#include <QApplication>
#include <QTemporaryDir>
#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // Pictures and other files a person may want to look at after a run.
    if (qEnvironmentVariableIsEmpty("KESTRINE_TEST_ARTIFACTS"))
        qputenv("KESTRINE_TEST_ARTIFACTS", KESTRINE_BINARY_DIR "/test-artifacts");
    QTemporaryDir home;
    if (!home.isValid())
        return 2;
    qputenv("KESTRINE_HOME", home.path().toUtf8());
    qputenv("KESTRINE_REGISTRY", (home.path() + QStringLiteral("/registry.db")).toUtf8());
    kestrine::automation::Apartment::prepareProcess();
    QApplication app(argc, argv);
    // A test that asks the operator without choosing how must not wait at a
    // terminal prompt: nobody answers, as Esc would.
    kestrine::OperatorChannel::setKind(kestrine::OperatorChannel::Kind::Nobody);
    // The process's classes, as kestrine serve and sim set them up.
    kestrine::Agent::registerClass();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
