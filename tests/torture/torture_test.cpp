// The kill -9 torture run: the test server, the event daemon and
// sync-daemon on a tree that keeps changing; the daemon (and now and then
// the server) is killed with SIGKILL at random moments and started again.
// After the last round and a settle period both trees must be equal, no
// file torn, the working directory empty and the databases sound.
//
// The suite runs a few rounds; scripts/torture.sh runs many. Settings from
// the environment: TORTURE_ROUNDS, TORTURE_SEED (replays a run's choices),
// TORTURE_LOCAL=0 (changes on the share only), TORTURE_SETTLE_MS,
// TORTURE_LOG (where a failing run leaves the daemon's log).
#include "DaemonProcess.h"
#include "FseventDaemon.h"
#include "SyncFixture.h"
#include "TortureCheck.h"
#include "TortureMutator.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <random>
#include <string>
#include <thread>

namespace {

constexpr int kDefaultRounds = 3;
constexpr int kDefaultSettleMs = 60000;
constexpr int kMaxChangesBeforeKill = 8;
constexpr int kMaxChangesWhileDown = 3;
constexpr int kMaxPauseMs = 150;
constexpr int kMaxKillDelayMs = 400;
// One round in this many also kills the test server.
constexpr int kServerKillOdds = 5;
// The logger keeps this many rotated parts.
constexpr int kLogParts = 20;

uint64_t Setting(const char* name, uint64_t fallback) {
    const char* text = getenv(name);
    return text && *text ? std::strtoull(text, nullptr, 0) : fallback;
}

struct TortureFigures {
    int rounds = 0;
    int daemon_kills = 0;
    int server_kills = 0;
};

class TortureRun {
public:
    TortureRun(uint64_t seed, bool local_changes)
        : sync_(Options(events_)), mutator_(sync_, seed), master_(seed), local_changes_(local_changes) {}

    bool Start() { return sync_.server().port() != 0 && StartDaemon(); }

    void Round(int number) {
        const uint64_t seed = master_();
        mutator_.random().seed(seed);
        std::cout << "round " << number << " seed " << seed << std::endl;
        const int before_kill = Uniform(0, kMaxChangesBeforeKill);
        for (int i = 0; i < before_kill; ++i) Change();
        Pause(kMaxKillDelayMs);
        KillDaemon();
        const bool server_too = Uniform(1, kServerKillOdds) == 1;
        if (server_too) {
            sync_.server().Kill();
            ++figures_.server_kills;
            std::cout << "  SIGKILL test server" << std::endl;
        }
        const int while_down = Uniform(0, kMaxChangesWhileDown);
        for (int i = 0; i < while_down; ++i) Change();
        if (server_too) {
            ASSERT_TRUE(sync_.server().Start());
        }
        ASSERT_TRUE(StartDaemon());
        ++figures_.rounds;
    }

    testing::AssertionResult Settle(int timeout_ms) {
        if (local_changes_ && !LocalBarrier(timeout_ms)) {
            return testing::AssertionFailure() << "a probe file in the watch folder never reached the share";
        }
        return sync_.WaitIdle(timeout_ms);
    }

    TortureFindings Check() {
        TortureFindings findings = CheckTortureTrees(sync_, mutator_);
        daemon_->Send("\x01");
        const int status = daemon_->WaitExit();
        daemon_.reset();
        EXPECT_EQ(status, 0) << "sync-daemon did not stop cleanly after the run";
        CheckTortureDatabases(sync_, findings);
        return findings;
    }

    const TortureFigures& figures() const { return figures_; }
    const TortureMutator& mutator() const { return mutator_; }
    // The whole log, oldest rotated part first.
    std::string log() const {
        const std::string current = sync_.layout().log_path();
        std::string text;
        for (int part = kLogParts - 1; part >= 0; --part) {
            const std::string rotated = current + "_" + std::to_string(part);
            if (access(rotated.c_str(), F_OK) == 0) text += ReadFileText(rotated);
        }
        return text + sync_.Log();
    }

private:
    static SyncFixture::Options Options(FseventDaemonProcess& events) {
        events.Start();
        SyncFixture::Options options;
        options.start_daemon = false;
        // Where each local event came from, for a failing run's log.
        options.debug_switch += "expander_debug=7\n";
        options.conf = "fsevent_socket=\"" + events.socket_path() + "\"\nfsevent_retry_ms=100\n";
        return options;
    }

    int Uniform(int low, int high) { return std::uniform_int_distribution<int>(low, high)(mutator_.random()); }

    void Pause(int max_ms) { std::this_thread::sleep_for(std::chrono::milliseconds(Uniform(0, max_ms))); }

    void Change() {
        const bool local = local_changes_ && Uniform(0, 1) == 1;
        std::cout << "  " << mutator_.Step(local ? TortureSide::kLocal : TortureSide::kShare) << std::endl;
        Pause(kMaxPauseMs);
    }

    // The event daemon reports changes in order: once a probe written last
    // has come and gone on the share, every earlier local change was seen.
    bool LocalBarrier(int timeout_ms) {
        const std::string probe = "/torture-probe";
        sync_.WriteLocal(probe, "");
        const std::string on_share = sync_.ShareFile(probe);
        if (!SyncFixture::WaitUntil([&] { return access(on_share.c_str(), F_OK) == 0; }, timeout_ms)) return false;
        sync_.RemoveLocal(probe);
        return SyncFixture::WaitUntil([&] { return access(on_share.c_str(), F_OK) != 0; }, timeout_ms);
    }

    bool StartDaemon() {
        daemon_ = std::make_unique<DaemonProcess>(sync_.layout().conf());
        return daemon_->pid() > 0;
    }

    void KillDaemon() {
        daemon_->Signal(SIGKILL);
        daemon_->WaitExit();
        daemon_.reset();
        ++figures_.daemon_kills;
        std::cout << "  SIGKILL sync-daemon" << std::endl;
    }

    // Declared first: the fixture's daemon needs its socket.
    FseventDaemonProcess events_;
    SyncFixture sync_;
    TortureMutator mutator_;
    std::mt19937_64 master_;
    bool local_changes_;
    std::unique_ptr<DaemonProcess> daemon_;
    TortureFigures figures_;
};

void PrintList(const char* title, const std::vector<std::string>& items) {
    for (const std::string& item : items) std::cout << "  " << title << ": " << item << "\n";
}

TEST(Torture, KilledDaemonLosesNothing) {
    const uint64_t seed = Setting("TORTURE_SEED", std::random_device()());
    const int rounds = static_cast<int>(Setting("TORTURE_ROUNDS", kDefaultRounds));
    const bool local_changes = Setting("TORTURE_LOCAL", 1) != 0;
    const int settle_ms = static_cast<int>(Setting("TORTURE_SETTLE_MS", kDefaultSettleMs));
    std::cout << "torture: seed " << seed << ", " << rounds << " rounds, changes on the share"
              << (local_changes ? " and in the watch folder" : " only") << std::endl;

    TortureRun run(seed, local_changes);
    ASSERT_TRUE(run.Start());
    for (int round = 1; round <= rounds; ++round) {
        run.Round(round);
        if (testing::Test::HasFatalFailure()) return;
    }
    const testing::AssertionResult settled = run.Settle(settle_ms);
    const TortureFindings findings = run.Check();

    const TortureFigures& figures = run.figures();
    std::cout << "\ntorture figures: seed " << seed << ", rounds " << figures.rounds << ", daemon kills "
              << figures.daemon_kills << ", server kills " << figures.server_kills << ", changes "
              << run.mutator().changes() << " (" << run.mutator().refused() << " refused), files compared "
              << findings.files_compared << ", differences " << findings.differences.size() << ", torn files "
              << findings.torn.size() << ", conflict copies " << findings.conflict_copies.size()
              << ", working-directory leftovers " << findings.leftovers.size() << ", damaged databases "
              << findings.damaged_databases.size() << "\n";
    PrintList("difference", findings.differences);
    PrintList("torn", findings.torn);
    PrintList("conflict copy", findings.conflict_copies);
    PrintList("left in the working directory", findings.leftovers);
    PrintList("database", findings.damaged_databases);
    std::cout << std::flush;

    EXPECT_TRUE(settled) << "seed " << seed;
    EXPECT_TRUE(findings.Clean()) << "seed " << seed << "; replay with TORTURE_SEED=" << seed
                                  << " TORTURE_ROUNDS=" << rounds;
    // The daemon's log goes with the temporary folders; a run keeps
    // a copy where TORTURE_LOG says.
    const char* keep = getenv("TORTURE_LOG");
    if (keep && *keep) {
        WriteFileText(keep, run.log());
        std::cout << "the daemon's log: " << keep << "\n";
    }
}

}  // namespace
