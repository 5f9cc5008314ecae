// Signature, delta and patch of a large file with a few scattered changes:
// RSCalcSign, RSCalcDelta and RSPatchFile against the rdiff command doing
// the same work in the same run (goal: within 1.1x of its time).
//
//   rsync_bench [bytes]      default 256M; accepts K, M and G suffixes
#include "BenchSupport.h"
#include "RSApi.h"

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

// Our time divided by rdiff's time must not exceed this for a step's figure to pass.
constexpr double kRatioGoal = 1.1;

// 256 MiB, that is 268435456 bytes.
constexpr uint64_t kDefaultBytes = 256ULL << 20;
constexpr int kChanges = 16;

// Overwrites a few spots and appends a tail: a typical edit of a big file.
bool MakeEdited(const std::string& from, const std::string& to, uint64_t size) {
    // Copies the basis byte for byte first. The edits then overwrite spots in place, so the copy
    // keeps its size except for the appended tail.
    std::ifstream in(from, std::ios::binary);
    std::ofstream out(to, std::ios::binary | std::ios::trunc);
    out << in.rdbuf();
    out.close();
    std::fstream edit(to, std::ios::binary | std::ios::in | std::ios::out);
    for (int i = 1; i <= kChanges; ++i) {
        // The changes sit at multiples of size / (kChanges + 1). For 256 MiB that is 268435456 /
        // 17 = 15790320 bytes apart, from 15790320 up to 252645120, so none reaches the end.
        edit.seekp(static_cast<std::streamoff>(size / (kChanges + 1) * i));
        edit << "scattered change number " << i;
    }
    edit.seekp(0, std::ios::end);
    edit << "appended tail";
    // Reports whether the edit stream is still good after the last write.
    return static_cast<bool>(edit);
}

// Sets ok to the work's result and returns its elapsed seconds. The time is returned even when the
// work fails.
template <typename Work>
double Time(Work work, bool& ok) {
    const double start = NowSeconds();
    ok = work();
    return NowSeconds() - start;
}

void Report(const char* step, double ours, double theirs) {
    const double ratio = ours / theirs;
    printf("%-10s ours %7.3f s   rdiff %7.3f s   ratio %.2f %s\n", step, ours, theirs, ratio,
           ratio <= kRatioGoal ? "(within 1.1x)" : "(over 1.1x)");
    PrintFigure({std::string("rsync adapter: ") + step, ours, theirs, "s", "rdiff", false, "<= 1.1x rdiff",
                 ratio <= kRatioGoal});
}

}  // namespace

int main(int argc, char** argv) {
    const uint64_t bytes = argc > 1 ? ParseSize(argv[1]) : kDefaultBytes;
    if (bytes == 0) {
        fprintf(stderr, "usage: %s [bytes, e.g. 256M]\n", argv[0]);
        return 2;
    }
    BenchDir dir;
    const std::string basis = dir / "basis", edited = dir / "edited";
    if (!WriteRandomFile(basis, bytes, 2) || !MakeEdited(basis, edited, bytes)) {
        fprintf(stderr, "cannot write the input files\n");
        return 1;
    }
    printf("librsync adapter against rdiff, %.0f MiB with %d scattered changes\n", Mebibytes(bytes), kChanges);

    bool ok_ours = false, ok_theirs = false;
    const double sign_ours = Time([&] { return RSCalcSign(basis, dir / "sig") == 0; }, ok_ours);
    const double sign_theirs = Time(
        [&] {
            // The options fix rdiff's hash, rolling sum, block length and strong-sum length. This
            // makes its signature comparable byte for byte with RSCalcSign's output.
            return RunProgram({"rdiff", "-f", "-H", "md4", "-R", "rollsum", "-b", "2048", "-S", "8", "signature",
                               basis, dir / "sig.rdiff"}) == 0;
        },
        ok_theirs);
    // Fails the run if either side fails, so a ratio is never reported on a failed step.
    if (!ok_ours || !ok_theirs) return fprintf(stderr, "signature failed\n"), 1;
    Report("signature", sign_ours, sign_theirs);
    printf("           signatures identical: %s\n", SameContent(dir / "sig", dir / "sig.rdiff") ? "yes" : "NO");

    const double delta_ours = Time([&] { return RSCalcDelta(dir / "sig", edited, dir / "delta") == 0; }, ok_ours);
    const double delta_theirs = Time(
        [&] { return RunProgram({"rdiff", "-f", "delta", dir / "sig", edited, dir / "delta.rdiff"}) == 0; },
        ok_theirs);
    if (!ok_ours || !ok_theirs) return fprintf(stderr, "delta failed\n"), 1;
    Report("delta", delta_ours, delta_theirs);

    // The edited file is the basis size plus the 13 characters of "appended tail". The scattered
    // changes only overwrite bytes and do not add any.
    const uint64_t edited_size = bytes + 13;
    const double patch_ours =
        Time([&] { return RSPatchFile(basis, dir / "delta", dir / "out", edited_size) == 0; }, ok_ours);
    // rdiff patches with the adapter's delta too, so both sides apply the same input and only the
    // patch step is timed.
    const double patch_theirs = Time(
        [&] { return RunProgram({"rdiff", "-f", "patch", basis, dir / "delta", dir / "out.rdiff"}) == 0; },
        ok_theirs);
    if (!ok_ours || !ok_theirs) return fprintf(stderr, "patch failed\n"), 1;
    Report("patch", patch_ours, patch_theirs);
    // Both outputs must equal the edited file for the check to print yes.
    printf("           outputs correct: %s\n",
           SameContent(dir / "out", edited) && SameContent(dir / "out.rdiff", edited) ? "yes" : "NO");
    return 0;
}
