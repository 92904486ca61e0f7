#pragma once

#include <QString>

namespace kestrine::server {

// Completion scripts for bash and zsh, made from HelpText's tables: the
// commands, the verbs of `kestrine reg`, every option of each, and file
// names where an option or argument is a file. The copies kept in
// resources/completion/ are written by `kestrine help --completion bash|zsh`
// (a test checks that they are current).
class ShellCompletion {
public:
    static QString bash();
    static QString zsh();
};

} // namespace kestrine::server
