#include "RSApi.h"
#include "RandomBytes.h"
#include "SignatureJob.h"
#include "TestDir.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Sizes signed at once and sizes signed on the job's thread, around the
// chunks it reads at a time.
TEST(SignatureJob, SignsTheWholeFileAsRSCalcSignDoes) {
    TestDir dir;
    const size_t sizes[] = {0, 2049, (1 << 20) + 1, (4 << 20) - 1, (6 << 20) + 4097};
    for (size_t size : sizes) {
        SCOPED_TRACE(size);
        const std::string file = dir.Write("file", RandomBytes(size, static_cast<unsigned>(size)));
        ASSERT_EQ(RSCalcSign(file, dir / "expected.sig"), 0);
        TempFile signature(dir.path());
        SignatureJob job;
        ASSERT_TRUE(job.Start(file, signature));
        EXPECT_TRUE(job.Started());
        ASSERT_EQ(job.Wait(), 0);
        EXPECT_EQ(job.Wait(), 0);
        EXPECT_TRUE(ReadFileText(signature.getPath()) == ReadFileText(dir / "expected.sig"));
    }
}

TEST(SignatureJob, NothingStartedOrNothingToReadFails) {
    TestDir dir;
    SignatureJob idle;
    EXPECT_FALSE(idle.Started());
    EXPECT_EQ(idle.Wait(), -1);

    TempFile signature(dir.path());
    SignatureJob missing;
    EXPECT_FALSE(missing.Start(dir / "missing", signature));
    EXPECT_FALSE(missing.Started());
    EXPECT_EQ(missing.Wait(), -1);

    TempFile homeless(dir / "no-such-folder");
    SignatureJob unwritable;
    EXPECT_FALSE(unwritable.Start(dir.Write("file", "content"), homeless));
    EXPECT_EQ(unwritable.Wait(), -1);
}

// An upload that fails leaves the job behind: its owner's end stops the
// thread (a thread left joinable would end the process).
TEST(SignatureJob, AJobLeftBehindStopsWithItsOwner) {
    TestDir dir;
    const std::string file = dir.Write("file", RandomBytes(16 << 20, 1));
    for (int round = 0; round < 3; ++round) {
        TempFile signature(dir.path());
        SignatureJob job;
        ASSERT_TRUE(job.Start(file, signature));
    }
}

}  // namespace
