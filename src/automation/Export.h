#pragma once

// Marks what is seen outside the program and the client library. Everything
// is compiled with hidden symbols (src/CMakeLists.txt); the automation types
// that hosts and plug-in libraries use carry this mark, and the client
// library's linker map keeps only Kestrine's own of them
// (src/client/kestrine-client.map; tests/client holds the list).
#define KESTRINE_EXPORT __attribute__((visibility("default")))
