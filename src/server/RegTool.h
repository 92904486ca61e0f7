#pragma once

#include <QStringList>

class QTextStream;

namespace kestrine::server {

// `kestrine reg`: the integrator's tool to look at and set up the settings
// store, with the verbs of the usual registry command-line tools:
//
//   kestrine reg [--registry FILE] VERB ARGS...
//     query KEY [--value NAME | --default] [--recursive]
//     add KEY [--value NAME | --default] [--type TYPE] [--data DATA]
//             [--separator SEP] [--force]
//     delete KEY [--value NAME | --default | --all-values] [--force]
//     import FILE.reg
//     export KEY FILE.reg [--force]
//     protect KEY [--check]     unprotect KEY
//     check                     path
//
// KEY starts with its hive: HKEY_LOCAL_MACHINE (HKLM) or HKEY_CLASSES_ROOT
// (HKCR). Every verb takes --help. The store is --registry FILE, else the
// process's default store (KESTRINE_REGISTRY, KESTRINE_HOME, ...).
class RegTool {
public:
    // Exit codes, for scripts.
    enum ExitCode {
        Success = 0,
        NotFound = 1,      // the key or value does not exist
        Usage = 2,         // bad command line
        AccessDenied = 3,  // a write-protected key
        StoreFailed = 4,   // the store is damaged or not a store, or fails its check
        FileFailed = 5,    // a .reg file cannot be read, parsed or written, or its keys refuse it
        NotConfirmed = 6,  // overwrite or delete without --force, and no answer "y"
        StoreBusy = 7,     // another process held the store longer than the wait
        StoreReadOnly = 8, // the store's file or folder cannot be written (reads work)
        DiskFull = 9,      // no room left on the store's disk
        StoreUnavailable = 10,  // the store cannot be opened or read (no folder, I/O error)
    };

    // Where the tool talks to. `in` is read for confirmations only when
    // `interactive` (a terminal); otherwise a confirmation is refused.
    struct Io {
        QTextStream& out;
        QTextStream& err;
        QTextStream* in = nullptr;
        bool interactive = false;
    };

    // Runs the tool with the arguments that follow "reg".
    static int run(const QStringList& args, Io& io);
    // The same on the process's standard streams.
    static int run(int argc, char** argv);
};

} // namespace kestrine::server
