// Waiting for another process happens outside SQLite.
//
// SQLite's busy handler would wait inside the statement that met the lock,
// on the caller's thread and with the connection in the middle of its work:
// nothing else may run there, so the server's one thread would serve nobody
// for as long as an import holds the file. Instead the busy handler gives up
// at once (except while opening, RegistryStoreConnection.cpp), the
// operation answers RegStoreBusy having changed nothing (a write is rolled
// back whole, a read has no effect), and Impl::retryWhileBusy() lets the
// options' StoreWait pass a step and tries the whole operation again.
// States of one operation:
//   trying   one attempt runs (attemptDepth > 0): no wait may start; an
//            operation called from inside it (createKey's openKey) runs
//            once, and its outer operation tries again as a whole;
//   pausing  between attempts: the connection holds no transaction and no
//            statement is stepping (holdsNothing(), checked before every
//            pause), so other work of the thread may use this store, even
//            write to it (a nested operation, which waits in turn);
//   done     an answer other than RegStoreBusy, or the wait is over.
// Invariants 6 and 7 (RegistryStoreImpl.h) are checked here: 6 before every
// pause, 7 as a wait takes its place among the ones around it.
//
// Rejected: pumping inside the busy handler (it would re-enter SQLite on the
// connection that is waiting), and answering a busy store at once in the
// server (a user's setting, saved while an import runs, would be lost for
// nothing).
#include "platform/RegistryStoreImpl.h"

#include "platform/Invariant.h"

#include <algorithm>
#include <exception>

namespace kestrine::platform {

thread_local RegistryStore::Impl::BusyWait* RegistryStore::Impl::BusyWait::s_innermost = nullptr;

RegistryStore::Impl::BusyWait::BusyWait(Impl& d)
    : m_d(d), m_wait(*d.options.wait), m_start(m_wait.now()), m_deadline(m_start + d.options.waitLimit)
{
    if (!m_wait.runsOtherWork())
        return;
    m_outer = s_innermost;
    m_depth = m_outer ? m_outer->m_depth + 1 : 1;
    if (m_outer && &m_outer->m_wait == &m_wait)
        m_deadline = std::min(m_deadline, m_outer->m_deadline);
    s_innermost = this;
    KESTRINE_INVARIANT(!m_outer || &m_outer->m_wait != &m_wait || m_deadline <= m_outer->m_deadline,
                       "RegistryStore 7: a nested wait ends no later than the one around it");
}

RegistryStore::Impl::BusyWait::~BusyWait()
{
    if (m_depth > 0)
        s_innermost = m_outer;
}

bool RegistryStore::Impl::BusyWait::pause()
{
    using namespace std::chrono;
    if (m_depth > m_d.options.maxNestedWaits)
        return false;
    const auto now = m_wait.now();
    if (now >= m_deadline)
        return false;
    KESTRINE_INVARIANT(m_d.attemptDepth == 0 && m_d.holdsNothing(),
                       "RegistryStore 6: no pause inside an attempt, a transaction or a stepping statement");
    if (!m_d.holdsNothing()) {
        // Never reached by the operations of the store; a pause here would
        // let other work into an unfinished transaction.
        Q_ASSERT(false);
        return false;
    }
    if (!m_noticed && now - m_start >= m_d.options.waitNotice) {
        m_noticed = true;
        qCWarning(lcRegistry).noquote() << QStringLiteral("waiting for registry store %1, held by another process "
                                                          "(up to %2 s)")
                                               .arg(m_d.path)
                                               .arg(seconds(m_deadline - m_start));
    }
    // Short steps first (most waits are another write of a few ms), then
    // steps of 50 ms; never past the deadline.
    const milliseconds left = duration_cast<milliseconds>(m_deadline - now);
    const milliseconds step = std::clamp(milliseconds(m_steps < 10 ? 1 + m_steps * 5 : 50), milliseconds(1),
                                         std::max(left, milliseconds(1)));
    ++m_steps;
    try {
        m_wait.pause(step);
    } catch (const std::exception& e) {
        // Whatever the other work threw is not this operation's to answer;
        // it ends the wait.
        qCWarning(lcRegistry).noquote() << QStringLiteral("registry store %1: the wait for it failed: %2")
                                               .arg(m_d.path, QString::fromLocal8Bit(e.what()));
        m_failedPause = true;
        return false;
    }
    return true;
}

RegStatus RegistryStore::Impl::BusyWait::giveUp()
{
    if (m_depth > m_d.options.maxNestedWaits) {
        m_d.error = QStringLiteral("registry store %1: held by another process, and %2 other waits for it nest on "
                                   "this thread already (at most %3)")
                        .arg(m_d.path)
                        .arg(m_depth - 1)
                        .arg(m_d.options.maxNestedWaits);
    } else if (m_failedPause) {
        m_d.error = QStringLiteral("registry store %1: held by another process, and the wait for it failed")
                        .arg(m_d.path);
    } else {
        m_d.error = QStringLiteral("registry store %1: held by another process for longer than %2 s "
                                   "(KESTRINE_REGISTRY_WAIT sets the wait)")
                        .arg(m_d.path)
                        .arg(seconds(m_wait.now() - m_start));
    }
    qCWarning(lcRegistry).noquote() << m_d.error;
    return RegStoreBusy;
}

double RegistryStore::Impl::seconds(std::chrono::nanoseconds duration)
{
    return double(std::chrono::duration_cast<std::chrono::milliseconds>(duration).count()) / 1000.0;
}

} // namespace kestrine::platform
