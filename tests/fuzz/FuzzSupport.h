#pragma once

#include <QByteArray>
#include <QString>

#include <cstdio>
#include <cstdlib>

// What every harness shares: the process set-up (a Qt application on the
// offscreen platform, Kestrine's home and settings store in a temporary
// folder, as the test main does) and a scratch folder for the files one
// input needs.
namespace kestrine::fuzz {

// Brings the process up once; call from LLVMFuzzerInitialize.
void initProcess(int* argc, char*** argv);

// A folder of this process's own for scratch files; on tmpfs where there is
// one, so the store's synced writes cost little.
QString scratchDir();

// A fresh path in scratchDir() ("<stem>-<n><suffix>"), never handed out twice.
QString scratchPath(const QString& stem, const QString& suffix);

// Removes a store file with its write-ahead log and shared-memory index.
void removeStoreFiles(const QString& path);

// Writes `bytes` to `path` (replacing it); aborts when it cannot, since the
// harness would otherwise test nothing.
void writeFile(const QString& path, const QByteArray& bytes);

// The operator text libraries of this build (bin/).
QString programFolder();

// Registry-editor files a scenario input may name (tests/fuzz/settings).
QString settingsDir();

// A broken property: report it and abort, so libFuzzer keeps the input.
[[noreturn]] void fail(const char* what, const QString& detail = QString());

} // namespace kestrine::fuzz
