// The message box on a real X server under a real window manager: a title bar
// and borders of the window manager's choosing around it, which the offscreen
// platform never gives. The box runs in a child process of this test binary
// (QT_QPA_PLATFORM=xcb, DISPLAY of a private Xvfb with twm); the child checks
// what it sees and leaves a picture of the whole screen among the test
// artifacts.
#include "BoxDriver.h"
#include "support/PrivateXServer.h"
#include "text/frmMessageBox.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QWindow>

#include <cstdio>

using kestrine::frmMessageBox;
using kestrine::test::artifactFolder;
using kestrine::test::PrivateXServer;

namespace {

// "<name>|<frame>": set only in the child; frame is "thick" or "thin".
const char* const ChildVariable = "KESTRINE_TEST_XBOX";

constexpr int FramedDeadlineMs = 15000;
constexpr int ChildDeadlineMs = 60000;

const char* const MachineNotReady =
    "The measuring machine is not ready.\nCheck that the emergency stop is released and the drives are on, "
    "then press OK to try again or Cancel to stop the agent.";

QString rect(const QRect& r)
{
    return QStringLiteral("%1,%2 %3x%4").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height());
}

// The child's part: shows the box, waits until the window manager has framed
// it and the layout has followed the frame, then checks that every button
// lies inside the window's visible client area, saves a picture of the
// screen, and answers with Enter.
TEST(MessageBoxOnXServerChild, ButtonsInsideTheClientArea)
{
    if (!qEnvironmentVariableIsSet(ChildVariable))
        GTEST_SKIP() << "runs only as a child of MessageBoxOnXServer";
    const QStringList args = qEnvironmentVariable(ChildVariable).split(u'|');
    ASSERT_EQ(args.size(), 2);
    ASSERT_EQ(QGuiApplication::platformName(), "xcb");
    const bool thick = args[1] == QLatin1String("thick");

    frmMessageBox box;
    QDeadlineTimer deadline(FramedDeadlineMs);
    bool checked = false;
    QRect lastFrame;
    int steadyPolls = 0;
    QTimer poll;
    poll.setInterval(20);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (deadline.hasExpired()) {
            poll.stop();
            ADD_FAILURE() << "the box was not framed and laid out in time: visible " << box.isVisible()
                          << ", frame " << rect(box.frameGeometry()).toStdString() << ", client "
                          << rect(box.geometry()).toStdString();
            box.done(0);
            return;
        }
        const QSize decoration = box.frameGeometry().size() - box.geometry().size();
        const bool framed = box.isVisible() && box.windowHandle() && decoration.height() > 0
                            && decoration == box.layout().decorationPixels
                            && box.windowHandle()->geometry().size() == box.size();
        // The frame must hold still for a few polls: the window manager
        // places the frame, the box lays itself out anew and moves.
        steadyPolls = framed && box.frameGeometry() == lastFrame ? steadyPolls + 1 : 0;
        lastFrame = box.frameGeometry();
        if (steadyPolls < 5)
            return;
        poll.stop();
        checked = true;

        const frmMessageBox::Layout& l = box.layout();
        std::printf("frame %s decoration %dx%d client %s form %dx%d twips, grown %dx%d for the frame\n",
                    qPrintable(rect(box.frameGeometry())), decoration.width(), decoration.height(),
                    qPrintable(rect(box.windowHandle()->geometry())), l.form.width(), l.form.height(),
                    l.frameGrowth.width(), l.frameGrowth.height());
        // The window manager gave the frame that this run is about.
        if (thick)
            EXPECT_GT(decoration.height(), 30) << "the thick frame is not thicker than 450 twips";
        else
            EXPECT_LE(decoration.height(), 30);

        // Client area and frame in global coordinates, as the X server has
        // them; the screen is what can be seen at all.
        const QRect client = box.windowHandle()->geometry();
        const QRect frame = box.frameGeometry();
        const QRect screen = box.screen()->geometry();
        EXPECT_TRUE(frame.contains(client)) << rect(frame).toStdString() << " " << rect(client).toStdString();
        EXPECT_TRUE(screen.contains(frame)) << rect(screen).toStdString() << " " << rect(frame).toStdString();
        for (int i = 1; i <= box.buttonCount(); ++i) {
            SCOPED_TRACE(i);
            QPushButton* button = box.button(i);
            const QRect global(button->mapToGlobal(QPoint(0, 0)), button->size());
            EXPECT_TRUE(button->isVisible());
            EXPECT_TRUE(client.contains(global))
                << "button " << button->text().toStdString() << " at " << rect(global).toStdString()
                << " is not inside the client area " << rect(client).toStdString();
            EXPECT_GE(client.bottom() - global.bottom(), 1) << "the button row touches the bottom edge";
            EXPECT_GE(client.right() - global.right(), 1) << "the button row touches the right edge";
        }
        EXPECT_EQ(box.windowType(), Qt::Tool) << "the box would show in a task bar";

        const QString picture = artifactFolder() + QStringLiteral("/messagebox-x11-%1.png").arg(args[0]);
        EXPECT_TRUE(box.screen()->grabWindow(0).save(picture)) << picture.toStdString();
        box.button(box.defaultButtonIndex())->click();
    });
    poll.start();
    const int answer = box.Initialize(QString::fromLatin1(MachineNotReady), 49, QStringLiteral("Machine not ready"));
    EXPECT_TRUE(checked);
    EXPECT_EQ(answer, 1) << "the default button is OK";
}

// Runs the child under a thick and a thin window frame.
TEST(MessageBoxOnXServer, ButtonsInsideTheClientAreaUnderEveryFrame)
{
    const QString reason = PrivateXServer::unavailableReason();
    if (!reason.isEmpty())
        GTEST_SKIP() << reason.toStdString();

    // twm's own fonts: a bare Xvfb has "fixed" only.
    const QString fonts = QStringLiteral("TitleFont \"fixed\"\nResizeFont \"fixed\"\nMenuFont \"fixed\"\n"
                                         "IconFont \"fixed\"\nIconManagerFont \"fixed\"\n"
                                         "RandomPlacement\nUsePPosition \"on\"\nNoGrabServer\n");
    static const struct {
        const char* name;
        const char* frame;
        const char* twmrc;
    } cases[] = {
        // A title bar and borders far thicker than Windows draws them.
        // (twm leaves transient windows such as the box undecorated unless told.)
        {"thick", "thick", "BorderWidth 20\nFramePadding 20\nDecorateTransients\n"},
        // A one-pixel border and no title bar.
        {"thin", "thin", "BorderWidth 1\nNoTitle\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PrivateXServer server;
        ASSERT_TRUE(server.start(QString::fromLatin1(c.twmrc) + fonts)) << server.error().toStdString();

        QProcess child;
        QProcessEnvironment env = server.environment();
        env.insert(QString::fromLatin1(ChildVariable), QStringLiteral("%1|%2").arg(c.name, c.frame));
        env.insert(QStringLiteral("KESTRINE_TEST_ARTIFACTS"), artifactFolder());
        // libxkbcommon-x11 reads X atom names with strndup past their reply
        // buffer's end; AddressSanitizer's strict strndup check stops the
        // child there, in a system library, before our code runs.
        if (env.contains(QStringLiteral("ASAN_OPTIONS")))
            env.insert(QStringLiteral("ASAN_OPTIONS"), env.value(QStringLiteral("ASAN_OPTIONS")) + QStringLiteral(":intercept_strndup=0"));
        child.setProcessEnvironment(env);
        child.setProcessChannelMode(QProcess::MergedChannels);
        child.start(QCoreApplication::applicationFilePath(),
                    {QStringLiteral("--gtest_filter=MessageBoxOnXServerChild.*")});
        ASSERT_TRUE(child.waitForStarted(10000));
        if (!child.waitForFinished(ChildDeadlineMs)) {
            child.kill();
            child.waitForFinished(5000);
            ADD_FAILURE() << "the child did not finish in time";
        }
        const QString output = QString::fromLocal8Bit(child.readAll());
        EXPECT_EQ(child.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(child.exitCode(), 0) << output.toStdString() << server.log().toStdString();
        EXPECT_TRUE(output.contains(QLatin1String("[  PASSED  ] 1 test"))) << output.toStdString();
        EXPECT_TRUE(server.windowManagerRunning()) << server.log().toStdString();
    }
}

} // namespace
