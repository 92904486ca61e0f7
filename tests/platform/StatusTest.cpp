/*
 * Checks that each Status factory and each store code keeps its code and meets at most one of the
 * kind checks, and which codes count as store failures. It also checks how toString builds its
 * text from the line, the context and the message, or from the code's name when there is no
 * message. Each table row is traced on its own under SCOPED_TRACE. Success takes neither a line
 * nor a context and keeps no message.
 */
#include "platform/Status.h"

#include <gtest/gtest.h>

using namespace kestrine::platform;

namespace {

// Which of the checks holds for a status.
enum Check { None, NotFound, AccessDenied, InvalidArgument, InvalidData, IoError, LoadFailed, ProcessFailed, Unavailable };

// Turns the eight checks into one Check value. Index i maps to Check(i + 1) because None sits at
// 0, so the array order must match the enum order: if only isIoError holds, it is index 4, which
// gives Check(5), IoError.
Check checkOf(const Status& s)
{
    const bool checks[] = {s.isNotFound(),    s.isAccessDenied(), s.isInvalidArgument(),
                           s.isInvalidData(), s.isIoError(),      s.isLoadFailed(),
                           s.isProcessFailed(), s.isUnavailable()};
    Check found = None;
    for (int i = 0; i < int(std::size(checks)); ++i) {
        if (checks[i]) {
            // If two checks hold, the test fails and the later one is returned.
            EXPECT_EQ(found, None) << "two checks hold at once";
            found = Check(i + 1);
        }
    }
    return found;
}

// Only busy, read-only, damaged, disk full and I/O codes are store failures. Not found and key
// deleted keep their codes but are not.
TEST(Status, EachFactoryGivesItsCodeAndOnlyItsCheck)
{
    static const struct {
        const char* name;
        Status status;
        std::int32_t code;
        Check check;
        bool storeFailure;
    } cases[] = {
        {"ok", Status::ok(), RegOk, None, false},
        {"default", Status(), RegOk, None, false},
        {"notFound", Status::notFound("m"), RegNotFound, NotFound, false},
        {"accessDenied", Status::accessDenied("m"), RegAccessDenied, AccessDenied, false},
        {"invalidArgument", Status::invalidArgument("m"), RegInvalidParameter, InvalidArgument, false},
        {"invalidData", Status::invalidData("m"), Status::InvalidData, InvalidData, false},
        {"ioError", Status::ioError("m"), Status::IoError, IoError, false},
        {"loadFailed", Status::loadFailed("m"), Status::LoadFailed, LoadFailed, false},
        {"processFailed", Status::processFailed("m"), Status::ProcessFailed, ProcessFailed, false},
        {"unavailable", Status::unavailable("m"), Status::Unavailable, Unavailable, false},
        // The store's answers keep their codes and meet the same checks.
        {"store not found", Status::fromCode(RegNotFound), RegNotFound, NotFound, false},
        {"store busy", Status::fromCode(RegStoreBusy, "m"), RegStoreBusy, None, true},
        {"store read-only", Status::fromCode(RegStoreReadOnly, "m"), RegStoreReadOnly, None, true},
        {"store damaged", Status::fromCode(RegCorrupt, "m"), RegCorrupt, None, true},
        {"store disk full", Status::fromCode(RegDiskFull, "m"), RegDiskFull, None, true},
        {"store I/O", Status::fromCode(RegIoFailed, "m"), RegIoFailed, None, true},
        {"key deleted", Status::fromCode(RegKeyDeleted, "m"), RegKeyDeleted, None, false},
        {"fromCode RegOk is success", Status::fromCode(RegOk, "dropped"), RegOk, None, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.status.code(), c.code);
        EXPECT_EQ(c.status.isOk(), c.code == RegOk);
        EXPECT_EQ(checkOf(c.status), c.check);
        EXPECT_EQ(c.status.isStoreFailure(), c.storeFailure);
        // fromCode(RegOk, "dropped") gives success with an empty message.
        if (c.code == RegOk)
            EXPECT_TRUE(c.status.message().isEmpty());
    }
}

// The text is put together as "line N: context: message". The line is 0 unless atLine set it. A
// code with no message uses the code's name, and an unknown code gives "error 4242".
TEST(Status, TextLineAndContext)
{
    static const struct {
        const char* name;
        Status status;
        int line;
        const char* text;
    } cases[] = {
        {"success", Status::ok(), 0, "success"},
        {"message", Status::invalidData("bad"), 0, "bad"},
        {"with a line", Status::invalidData("bad").atLine(12), 12, "line 12: bad"},
        {"code alone names the code", Status::fromCode(RegAccessDenied), 0, "access denied"},
        {"code alone at a line", Status::fromCode(RegAccessDenied).atLine(3), 3, "line 3: access denied"},
        {"another kind's name", Status::fromCode(Status::Unavailable), 0, "unavailable"},
        {"unknown code", Status::fromCode(4242), 0, "error 4242"},
        {"success has no line", Status::ok().atLine(7), 0, "success"},
        {"context", Status::ioError("disk gone").withContext("cannot write x"), 0, "cannot write x: disk gone"},
        {"context for a code alone", Status::fromCode(RegNotFound).withContext("HKCR\\A"), 0, "HKCR\\A: not found"},
        {"context keeps the line", Status::invalidData("bad").atLine(2).withContext("f.reg"), 2, "line 2: f.reg: bad"},
        {"success has no context", Status::ok().withContext("anything"), 0, "success"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.status.line(), c.line);
        EXPECT_EQ(c.status.toString(), QString::fromUtf8(c.text));
    }
    // A context keeps the code.
    EXPECT_TRUE(Status::fromCode(RegStoreBusy, "held").withContext("import").isStoreFailure());
    EXPECT_TRUE(Status::ok().withContext("anything").isOk());
}

} // namespace
