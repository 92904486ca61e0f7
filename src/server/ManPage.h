#pragma once

#include <QString>

namespace kestrine::server {

// The manual page kestrine(1) in roff, made from HelpText's tables: every
// command with its synopsis, description, options and exit status, the
// verbs of `kestrine reg`, and the environment. The build runs
// `kestrine help --man` to write it, so it always says what --help says.
class ManPage {
public:
    static QString text();

    // Text made safe for roff: backslashes escaped, a line that would start
    // with a control character ('.' or '\'') protected, dashes as \-.
    static QString escape(const QString& text);
};

} // namespace kestrine::server
