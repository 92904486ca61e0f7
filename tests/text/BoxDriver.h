#pragma once

#include "text/frmMessageBox.h"
#include "text/modMessageBox.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QPushButton>
#include <QTimer>
#include <QtTest/QTest>
#include <gtest/gtest.h>

#include <functional>

namespace kestrine::test {

// Where tests leave pictures of what the operator sees:
// $KESTRINE_TEST_ARTIFACTS when set; else test-artifacts in the build folder
// (or, built without knowing it, a folder in the system's temporary folder).
inline QString artifactFolder()
{
    QString folder = qEnvironmentVariable("KESTRINE_TEST_ARTIFACTS");
    if (folder.isEmpty()) {
#ifdef KESTRINE_BINARY_DIR
        folder = QStringLiteral(KESTRINE_BINARY_DIR "/test-artifacts");
#else
        folder = QDir::tempPath() + QStringLiteral("/kestrine-test-artifacts");
#endif
    }
    QDir().mkpath(folder);
    return folder;
}

// Acts on the next message box as soon as it is up. The box is found from
// the event loop that runs while it is modal; once it shows, its picture is
// saved as <name>.png among the test artifacts and `action` runs on it. A box
// still up after the deadline fails the test and is closed, so that a test
// never hangs on a box nobody answers.
class BoxDriver {
public:
    using Action = std::function<void(frmMessageBox& box)>;

    BoxDriver(QString name, Action action, int deadlineMs = 10000)
        : m_name(std::move(name)), m_action(std::move(action)), m_deadlineMs(deadlineMs)
    {
        m_clock.start();
        m_poll.setInterval(5);
        QObject::connect(&m_poll, &QTimer::timeout, [this] { poll(); });
        m_poll.start();
    }

    bool acted() const { return m_acted; }
    QString picturePath() const { return artifactFolder() + u'/' + m_name + QStringLiteral(".png"); }

    static frmMessageBox* shownBox()
    {
        auto* box = qobject_cast<frmMessageBox*>(QApplication::activeModalWidget());
        return box && box->isVisible() ? box : nullptr;
    }

    // Presses a key on the widget that has the keyboard focus in the box.
    static void key(frmMessageBox& box, Qt::Key k)
    {
        QWidget* target = box.focusWidget() ? box.focusWidget() : &box;
        QTest::keyClick(target, k);
    }

    static QPushButton* buttonCaptioned(frmMessageBox& box, const QString& caption)
    {
        for (int i = 1; i <= box.buttonCount(); ++i) {
            if (box.button(i)->text() == caption)
                return box.button(i);
        }
        return nullptr;
    }

private:
    void poll()
    {
        frmMessageBox* box = shownBox();
        if (!m_acted && box) {
            m_acted = true;
            EXPECT_TRUE(box->grab().save(picturePath())) << picturePath().toStdString();
            m_action(*box);
            return;
        }
        if (m_clock.elapsed() > m_deadlineMs) {
            m_poll.stop();
            if (box) {
                ADD_FAILURE() << "message box " << m_name.toStdString() << " still up after the deadline";
                box->done(0);
            } else if (!m_acted) {
                ADD_FAILURE() << "message box " << m_name.toStdString() << " never showed";
            }
        }
    }

    QString m_name;
    Action m_action;
    int m_deadlineMs;
    bool m_acted = false;
    QElapsedTimer m_clock;
    QTimer m_poll;
};

} // namespace kestrine::test
