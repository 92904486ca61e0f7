// Test entry point: a Qt application on the offscreen platform (no display is
// needed), Kestrine's data folder and settings store in a temporary folder
// (no test touches the user's own), then GoogleTest.
#include <QApplication>
#include <QTemporaryDir>
#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QTemporaryDir home;
    if (!home.isValid())
        return 2;
    qputenv("KESTRINE_HOME", home.path().toUtf8());
    qputenv("KESTRINE_REGISTRY", (home.path() + QStringLiteral("/registry.db")).toUtf8());
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
