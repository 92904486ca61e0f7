#pragma once
// The private bus moved to src/platform/PrivateBus.h; kept for tests that
// still include it from here.
#include "platform/PrivateBus.h"

namespace kestrine::test {
using platform::PrivateBus;
}
