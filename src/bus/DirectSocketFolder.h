#pragma once

#include "platform/Status.h"

#include <QByteArray>

namespace kestrine::automation {

// The folder where Kestrine's processes listen for direct connections:
// $XDG_RUNTIME_DIR/kestrine, a folder of this user that only it may enter,
// holding one socket per listening process, named <pid>-<random>.sock.
class DirectSocketFolder {
public:
    // Makes the folder (or checks the one there: this user's, mode 0700, no
    // link), removes the stale sockets in it, and gives a fresh socket path
    // in it for this process. Unavailable, saying why, when there is no
    // runtime folder, the folder is not fit, or no random name can be made.
    static platform::Status newSocketPath(QByteArray* path);

    // Removes the sockets in `folder` that nobody listens on any more (left
    // by processes that were killed): a socket whose process is gone and
    // that refuses a connection. Returns how many it removed.
    static int removeStale(const QByteArray& folder);
};

} // namespace kestrine::automation
