#pragma once

#include "ServerFuzzPeer.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <sys/types.h>

namespace kestrine::fuzz {

// The server fuzzer's second client, B: a child process with a bus
// connection of its own that runs the scripts the fuzzer hands it over a
// socket pair. When the fuzzer runs as root the child runs as the user
// nobody (65534), as another user on the machine would, and the server must
// refuse everything it asks; otherwise it runs as the same user.
//
// The child never outlives the fuzzer: it dies with it (PR_SET_PDEATHSIG,
// set again after the change of user, which clears it), ends when its
// socket closes, and looks at its parent every second it has nothing to do.
// A child that dies or stops answering is killed and started again; the
// batch it had is lost (and logged).
//
// One batch at a time: startBatch() returns once the child has sent the
// batch's messages; the report follows once the child has had every answer
// (or waited three seconds for them) and must be taken before the next
// batch starts.
class OtherUserClient {
public:
    // Forks the child now; call while the process has one thread.
    OtherUserClient();
    ~OtherUserClient();
    OtherUserClient(const OtherUserClient&) = delete;
    OtherUserClient& operator=(const OtherUserClient&) = delete;

    // Whether the child runs as another user than this process.
    static bool isOtherUser();

    // Connects the child to the bus at `address` (kept for restarts).
    // Returns its unique name, or empty with *error.
    QByteArray connect(const QByteArray& address, QString* error);

    // Hands the child `program` to run with what `cast` knows, on a new
    // connection when `reconnect` or when it has none. Returns the name the
    // child sent the batch's first messages under (empty when the batch was
    // lost).
    QByteArray startBatch(const Cast& cast, const QByteArray& program, bool reconnect);

    struct Report {
        bool lost = false;          // the child died or hung: no verdict
        QList<QByteArray> names;    // every unique name the batch used
        QString problem;            // empty: every call was answered as it must be
    };
    // Whether a batch was started and its report not taken yet.
    bool reportPending() const { return m_pending; }
    // Takes the report if it has come (never waits); true when taken.
    bool takeReport(Report* report);
    // Gives up on the pending report: the child is killed and started again.
    void abandonReport(Report* report);

    // The child leaves the bus (waits briefly for it to say so).
    void disconnect();

    // How often the child had to be started again.
    int restarts() const { return m_restarts; }

private:
    void spawn();
    void restart(const char* why);
    bool writeFrame(const QByteArray& frame);
    // 1: a frame, 0: nothing within `timeoutMs`, -1: the child is gone.
    int readFrame(int timeoutMs, QByteArray* frame);

    pid_t m_child = -1;
    int m_fd = -1;
    QByteArray m_address;
    bool m_pending = false;
    int m_restarts = 0;
};

} // namespace kestrine::fuzz
