/*
 * Runs a second bus client in a forked child and drives it from the parent over a stream socket
 * pair that carries length-prefixed frames, each starting with a command byte. The parent sends C
 * (connect), B (batch) or D (leave). The child answers N or E to C, S then R to B, and K to D. A
 * batch is answered in two frames: S once its messages are on the bus, and R with the names used
 * and the first problem found. This lets the parent do other work between startBatch() and
 * takeReport(). Any failed exchange makes the parent kill the child, fork a fresh one and
 * reconnect it to the last address.
 */
#include "ServerFuzzOtherUser.h"

#include <QDataStream>
#include <QIODevice>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>

#include <grp.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kestrine::fuzz {

namespace {

constexpr uid_t Nobody = 65534;
// How long the child waits for the answers to a batch's calls.
constexpr auto AnswerWait = std::chrono::seconds(3);
// How long the parent waits for the child to connect or to send a batch.
constexpr int ChildReplyMs = 5000;
// Empty frames and frames longer than this (1 MiB) are treated as a broken stream, so a bad length
// word cannot make the reader allocate without bound.
constexpr std::uint32_t MaxFrame = 1u << 20;

using Clock = std::chrono::steady_clock;

// Clamped at zero so that, once the deadline has passed, poll() returns at once instead of waiting
// forever as it would for a negative timeout.
int remainingMs(Clock::time_point end)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    return left > 0 ? int(left) : 0;
}

// MSG_NOSIGNAL makes a vanished peer show up as a failed send rather than a SIGPIPE. A send of
// zero bytes also counts as failure, and partial sends are resumed from where they stopped.
bool writeAll(int fd, const char* data, std::size_t size)
{
    while (size > 0) {
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= std::size_t(n);
    }
    return true;
}

// Reads exactly `size` bytes by `end`. 1: done, 0: time is up, -1: closed.
int readAll(int fd, char* data, std::size_t size, Clock::time_point end)
{
    while (size > 0) {
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, remainingMs(end));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0)
            return -1;
        if (ready == 0)
            return 0;
        // poll() only says some bytes are ready, so the loop keeps reading until all `size` bytes
        // have come; a read of zero means the other end closed.
        const ssize_t n = ::read(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return -1;
        data += n;
        size -= std::size_t(n);
    }
    return 1;
}

bool sendFrame(int fd, const QByteArray& frame)
{
    // The length word goes out in host byte order, which both ends share because they are the same
    // forked program on one machine.
    const std::uint32_t size = std::uint32_t(frame.size());
    return writeAll(fd, reinterpret_cast<const char*>(&size), sizeof size) && writeAll(fd, frame.constData(), frame.size());
}

// 1: a frame, 0: nothing by `end` (or only part of one), -1: closed.
int receiveFrame(int fd, Clock::time_point end, QByteArray* frame)
{
    std::uint32_t size = 0;
    int r = readAll(fd, reinterpret_cast<char*>(&size), sizeof size, end);
    if (r <= 0)
        return r;
    // An empty frame has no command byte, and callers index its first byte, so it is refused like
    // an oversized one.
    if (size == 0 || size > MaxFrame)
        return -1;
    frame->resize(qsizetype(size));
    // A frame that has begun is read to its end, whatever `end` says.
    r = readAll(fd, frame->data(), size, Clock::now() + std::chrono::seconds(2));
    return r == 1 ? 1 : -1;
}

QByteArray frameOf(char command, const QByteArray& body = {})
{
    return QByteArray(1, command) + body;
}

// ---- the child ----------------------------------------------------------------

const char* const AccessDenied = "org.freedesktop.DBus.Error.AccessDenied";

// What the child keeps between frames: its socket, the parent's pid for the liveness check, the
// address from the last C frame for reconnects, and the bus client, constructed with 'B'.
struct ChildState {
    int fd;
    pid_t parent;
    QByteArray address;
    BusPeer peer{'B'};
};

QString describeOutcome(const BusPeer::Outcome& o)
{
    if (!o.isError)
        return QStringLiteral("a method return (%1)").arg(QString::fromUtf8(o.signature));
    return QString::fromUtf8(o.errorName);
}

// Reads the body in the order startBatch() wrote it and runs at most 16 script operations. It
// always sends exactly two frames, S then R, even when it cannot connect, so the parent's pairing
// of startBatch() with takeReport() holds.
void runBatch(ChildState& c, const QByteArray& body)
{
    QDataStream in(body);
    bool reconnect = false;
    bool refused = false;  // every call must be refused (the child's own user id cannot tell: it changed it)
    QByteArray castBytes;
    QByteArray program;
    in >> reconnect >> refused >> castBytes >> program;
    Cast cast = Cast::deserialize(castBytes);

    QList<QByteArray> names;
    QString problem;
    QString error;
    // A failed connect sends an empty name in S and then a report that carries only the problem.
    if ((reconnect || !c.peer.isOpen()) && !c.peer.connect(c.address, &error)) {
        sendFrame(c.fd, frameOf('S'));
        QByteArray report;
        QDataStream out(&report, QIODevice::WriteOnly);
        out << names << QStringLiteral("the other user cannot connect: %1").arg(error);
        sendFrame(c.fd, frameOf('R', report));
        return;
    }
    names.append(c.peer.name());
    cast.self = c.peer.name();
    // Clears what earlier batches left, both the record of sent calls and any collected outcomes,
    // so the verdict below covers only this batch's calls.
    c.peer.forgetSent();
    c.peer.takeOutcomes();
    c.peer.poll(cast);

    Script s(reinterpret_cast<const std::uint8_t*>(program.constData()), std::size_t(program.size()));
    // Taking the byte modulo 12 weights the operations: calls expecting a reply and forged replies
    // get two twelfths each, and the rest one. Every read from `s` here and in BusPeer shapes how
    // a stored input replays, so reordering them changes what existing inputs do.
    for (int ops = 0; !s.atEnd() && ops < 16; ++ops) {
        switch (s.byte() % 12) {
        case 0: case 1: c.peer.invoke(s, cast, true); break;
        case 2: c.peer.invoke(s, cast, false); break;
        case 3: c.peer.refCount(s, cast); break;
        case 4: c.peer.introspect(s, cast); break;
        case 5: c.peer.rawCall(s, cast); break;
        case 6: case 7: c.peer.forgeReply(s, cast); break;
        case 8: c.peer.forgeDeparture(s, cast); break;
        case 9: c.peer.answer(s, cast); break;
        case 10: c.peer.ignore(s); break;
        default:
            // Leave and come back under a new name; the answers to what was
            // sent before are lost with the old connection.
            if (!c.peer.connect(c.address, &error)) {
                problem = QStringLiteral("the other user cannot connect again: %1").arg(error);
                break;
            }
            names.append(c.peer.name());
            cast.self = c.peer.name();
            break;
        }
        c.peer.poll(cast);
    }
    c.peer.flush();
    // The name sent is the one the peer holds after the script has run, which includes any
    // reconnects made along the way.
    sendFrame(c.fd, frameOf('S', c.peer.name()));

    // Everything sent before it is read once this is answered.
    const std::uint64_t sync = c.peer.sendSync(cast);
    c.peer.flush();
    const auto end = Clock::now() + AnswerWait;
    // Loops while calls are still unanswered, up to AnswerWait. When a round of poll() reads
    // nothing, it sleeps on the socket for at most 50 ms instead of spinning.
    while (c.peer.isOpen() && c.peer.waiting() > 0 && Clock::now() < end) {
        if (c.peer.poll(cast) == 0)
            c.peer.waitForInput(std::chrono::milliseconds(std::min(50, remainingMs(end))));
    }
    // Only the first problem is kept, so a failed reconnect during the script outranks a missing
    // answer.
    if (problem.isEmpty() && !c.peer.answered(sync))
        problem = QStringLiteral("the server did not answer the other user within %1 s").arg(AnswerWait.count());
    if (refused) {
        for (const BusPeer::Outcome& o : c.peer.takeOutcomes()) {
            // sd-bus answers org.freedesktop.DBus.Peer (Ping, GetMachineId)
            // itself, before the broker sees the call: a known exception
            // (tests/fuzz/found/server/other-user-peer-call-answered-by-sd-bus).
            if (o.kind == BusPeer::CallKind::Peer)
                continue;
            // Under another user, any answer other than an AccessDenied error counts as a problem,
            // and that includes a plain method return.
            if (problem.isEmpty() && !(o.isError && o.errorName == AccessDenied)) {
                problem = QStringLiteral("a call of the other user (%1) was answered by %2 with %3")
                              .arg(QString::fromUtf8(cast.self), QString::fromUtf8(o.replier), describeOutcome(o));
            }
        }
    }
    QByteArray report;
    QDataStream out(&report, QIODevice::WriteOnly);
    out << names << problem;
    sendFrame(c.fd, frameOf('R', report));
}

// Serves one parent. Each wait is capped at a second, so the check of getppid() runs even with no
// traffic. The child exits on a closed socket, an empty or oversized frame, or an unknown command
// (status 3).
[[noreturn]] void childMain(int fd, pid_t parent)
{
    ChildState c{fd, parent, {}, };
    for (;;) {
        QByteArray frame;
        const int r = receiveFrame(fd, Clock::now() + std::chrono::seconds(1), &frame);
        if (r < 0 || ::getppid() != parent)
            ::_exit(0);
        if (r == 0)
            continue;
        const QByteArray body = frame.mid(1);
        switch (frame.at(0)) {
        case 'C': {
            c.address = body;
            QString error;
            if (c.peer.connect(c.address, &error))
                sendFrame(fd, frameOf('N', c.peer.name()));
            else
                sendFrame(fd, frameOf('E', error.toUtf8()));
            break;
        }
        case 'B':
            runBatch(c, body);
            break;
        case 'D':
            c.peer.close();
            sendFrame(fd, frameOf('K'));
            break;
        default:
            ::_exit(3);
        }
    }
}

} // namespace

// ---- the parent ---------------------------------------------------------------

bool OtherUserClient::isOtherUser()
{
    // When the parent is root, spawn() drops the child to nobody; otherwise the child keeps this
    // process's user.
    return ::geteuid() == 0;
}

OtherUserClient::OtherUserClient()
{
    spawn();
}

// The socket is closed first so a waiting child sees the end of the stream; the child is then
// killed and reaped so that no zombie is left.
OtherUserClient::~OtherUserClient()
{
    if (m_fd >= 0)
        ::close(m_fd);
    if (m_child > 0) {
        ::kill(m_child, SIGKILL);
        ::waitpid(m_child, nullptr, 0);
    }
}

void OtherUserClient::spawn()
{
    int pair[2];
    // SOCK_CLOEXEC keeps both ends out of any program the fuzzer might exec.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        std::perror("fuzz: socketpair for the other user's client");
        std::abort();
    }
    const pid_t parent = ::getpid();
    const pid_t child = ::fork();
    if (child < 0) {
        std::perror("fuzz: fork of the other user's client");
        std::abort();
    }
    if (child == 0) {
        // The fuzzer's crash and timer handlers are not the child's business.
        for (int sig : {SIGSEGV, SIGBUS, SIGABRT, SIGILL, SIGFPE, SIGINT, SIGTERM, SIGALRM, SIGUSR1, SIGUSR2, SIGXFSZ})
            std::signal(sig, SIG_DFL);
        // With SIGPIPE ignored, a write to a closed socket returns an error instead of killing the
        // child.
        std::signal(SIGPIPE, SIG_IGN);
        ::close(pair[0]);
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // Groups and the group id are dropped before the user id, because after setuid() the
        // process may no longer change them. Any failure ends the child with status 90 rather than
        // leaving it running as root.
        if (isOtherUser() && (::setgroups(0, nullptr) != 0 || ::setgid(Nobody) != 0 || ::setuid(Nobody) != 0))
            ::_exit(90);
        // A change of user clears the death signal: set it again, then make
        // sure the parent did not end before it was set.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent)
            ::_exit(0);
        // The child's end is always fd 3, and everything above it is closed, so the child keeps
        // none of the fuzzer's other descriptors.
        if (::dup2(pair[1], 3) != 3)
            ::_exit(91);
        ::close_range(4, ~0u, 0);
        childMain(3, parent);
    }
    ::close(pair[1]);
    m_child = child;
    m_fd = pair[0];
}

void OtherUserClient::restart(const char* why)
{
    std::fprintf(stderr, "fuzz: the other user's client %s; starting it again\n", why);
    // More than 20 restarts over the object's lifetime abort the fuzzer, because the counter is
    // never reset.
    if (++m_restarts > 20) {
        std::fprintf(stderr, "fuzz: the other user's client keeps failing\n");
        std::abort();
    }
    ::close(m_fd);
    m_fd = -1;
    ::kill(m_child, SIGKILL);
    ::waitpid(m_child, nullptr, 0);
    // Any batch in flight is lost along with the child; callers see this through Report::lost or
    // an empty result from startBatch().
    m_pending = false;
    spawn();
    // The new child is put back on the last bus so later batches find it there. connect() stores
    // the same address again.
    if (!m_address.isEmpty()) {
        QString error;
        if (connect(m_address, &error).isEmpty()) {
            std::fprintf(stderr, "fuzz: the other user's client cannot connect again: %s\n", qPrintable(error));
            std::abort();
        }
    }
}

bool OtherUserClient::writeFrame(const QByteArray& frame)
{
    return sendFrame(m_fd, frame);
}

int OtherUserClient::readFrame(int timeoutMs, QByteArray* frame)
{
    return receiveFrame(m_fd, Clock::now() + std::chrono::milliseconds(timeoutMs), frame);
}

QByteArray OtherUserClient::connect(const QByteArray& address, QString* error)
{
    m_address = address;
    QByteArray frame;
    if (!writeFrame(frameOf('C', address)) || readFrame(ChildReplyMs, &frame) != 1 || frame.isEmpty()) {
        *error = QStringLiteral("the other user's client does not answer");
        return {};
    }
    if (frame.at(0) != 'N') {
        *error = QString::fromUtf8(frame.mid(1));
        return {};
    }
    return frame.mid(1);
}

QByteArray OtherUserClient::startBatch(const Cast& cast, const QByteArray& program, bool reconnect)
{
    // While an earlier report has not been taken, this refuses with an empty name.
    if (m_pending)
        return {};
    QByteArray body;
    QDataStream out(&body, QIODevice::WriteOnly);
    // The second field is the parent's view of whether calls must be refused; the child sends it
    // back unchanged in its checks.
    out << reconnect << isOtherUser() << cast.serialize() << program;
    QByteArray frame;
    if (!writeFrame(frameOf('B', body))) {
        restart("is gone");
        return {};
    }
    const int r = readFrame(ChildReplyMs, &frame);
    // A reply that is not S, or no reply within five seconds, costs a restart and the batch.
    if (r != 1 || frame.isEmpty() || frame.at(0) != 'S') {
        restart(r == 0 ? "does not send its batch" : "is gone");
        return {};
    }
    m_pending = true;
    return frame.mid(1);
}

bool OtherUserClient::takeReport(Report* report)
{
    if (!m_pending)
        return false;
    QByteArray frame;
    // A timeout of zero makes this a check that never blocks while nothing has come. Once the
    // length word is there, however, receiveFrame() may wait up to two more seconds for the rest
    // of the frame.
    const int r = readFrame(0, &frame);
    if (r == 0)
        return false;
    *report = Report{};
    if (r < 0 || frame.isEmpty() || frame.at(0) != 'R') {
        report->lost = true;
        restart("is gone");
        return true;
    }
    m_pending = false;
    QDataStream in(frame.mid(1));
    in >> report->names >> report->problem;
    return true;
}

void OtherUserClient::abandonReport(Report* report)
{
    *report = Report{};
    report->lost = true;
    restart("sends no report");
}

void OtherUserClient::disconnect()
{
    QByteArray frame;
    // Leaving while a report is pending ends in a restart. Otherwise the child must answer with
    // exactly the one-byte frame K.
    if (m_pending || !writeFrame(frameOf('D')) || readFrame(ChildReplyMs, &frame) != 1 || frame != "K")
        restart("does not leave the bus");
}

} // namespace kestrine::fuzz
