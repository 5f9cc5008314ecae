// sync-ui: starts sync-daemon, shows what it does and passes the user's
// commands on; the desktop UI of the client on Linux.

#include "CodePage.h"
#include "ConfigCheck.h"
#include "PlainView.h"
#include "ProblemList.h"
#include "SFSysInfo.h"
#include "ServerProbe.h"
#include "ServerSignIn.h"
#include "SessionRenewal.h"
#include "SetupCommand.h"
#include "ScreenView.h"
#include "SyncState.h"
#include "UiListener.h"
#include "UiLoop.h"
#include "UiOptions.h"
#include "UiSignals.h"
#include "UserDirs.h"
#include "EventDaemonChild.h"
#include "Logger.h"

#include <limits.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <vector>

namespace {

constexpr int kFailureExitStatus = 1;
constexpr int kMillisecondsPerSecond = 1000;
constexpr int kUiLogRotations = 1;
constexpr const char* kDaemonName = "sync-daemon";
constexpr const char* kEventDaemonName = "fsevent-daemon";

// |name| installed beside sync-ui, or else the one on the PATH.
std::string ProgramBeside(const std::string& chosen, const char* name) {
    if (!chosen.empty()) return chosen;
    char self[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (n > 0) {
        std::string beside(self, static_cast<size_t>(n));
        beside = beside.substr(0, beside.rfind('/') + 1) + name;
        if (access(beside.c_str(), X_OK) == 0) return beside;
    }
    return name;
}

// The daemon reads the file again on reload, after it changed into the
// watch folder: a relative path would no longer lead there.
std::string AbsolutePath(const std::string& path) {
    char resolved[PATH_MAX];
    return realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : path;
}

std::string ServerText(const SFSysInfo& conf) { return conf.IPGet() + ":" + std::to_string(conf.PortGet()); }

// Why the configuration cannot be run under sync-ui; empty when it can.
std::string ConfigurationProblem(const SFSysInfo& conf, const std::string& path) {
    if (!conf.IsLoaded()) return "cannot read the configuration " + path + " (missing, unreadable or malformed)";
    if (conf.IsNativeClient()) {
        return "native_client=true makes sync-daemon detach and take no commands; sync-ui runs it attached";
    }
    if (conf.UIPortGet() <= 0) return "ui_port must be a port from 1 to 65535";
    return std::string();
}

// A socket only this user's sync-ui of this UI port uses: in the runtime
// folder, or else beside the database folder.
std::string PrivateEventSocket(const SFSysInfo& conf) {
    const std::string name = "sync-ui-" + std::to_string(conf.UIPortGet()) + ".fsevent-socket";
    const std::string runtime = RuntimeDir();
    if (!runtime.empty()) return runtime + "/" + name;
    return std::filesystem::path(AbsolutePath(conf.DBLocGet()) + "/../" + name).lexically_normal().string();
}

// The socket sync-daemon is to use: the configured one when something
// serves it, else one of |event_daemon|, started here.
std::string ChooseEventSocket(const SFSysInfo& conf, const UiOptions& options, EventDaemonChild& event_daemon,
                              SyncState& state) {
    const std::string configured = conf.FseventSocketGet();
    if (IsSocketServed(configured)) {
        state.Info("using the event daemon at " + configured);
        return configured;
    }
    const std::string own = PrivateEventSocket(conf);
    const std::string log_dir = AbsolutePath(conf.DBLocGet()) + "/../log";
    std::string error;
    if (!event_daemon.Start(ProgramBeside(options.event_daemon, kEventDaemonName), own,
                            log_dir + "/fsevent-daemon.log", error)) {
        state.Problem("cannot start the event daemon: " + error);
        return configured;
    }
    setenv(SFSysInfo::kFseventSocketVariable, own.c_str(), 1);
    state.Info("started fsevent-daemon (pid " + std::to_string(event_daemon.pid()) + ") on " + own);
    return own;
}

int Fail(const std::string& why) {
    fprintf(stderr, "sync-ui: %s\n", why.c_str());
    return kFailureExitStatus;
}

}  // namespace

int main(int argc, char** argv) {
    setlocale(LC_ALL, "");
    if (argc > 1 && std::string(argv[1]) == "setup") {
        SetupOptions setup;
        switch (ParseSetupOptions(argc - 2, argv + 2, setup, std::cout, std::cerr)) {
        case SetupAction::kExitOk:
            return 0;
        case SetupAction::kExitUsage:
            return kUiUsageExitStatus;
        case SetupAction::kRun:
            break;
        }
        return RunSetup(setup, stdin, stdout, stderr);
    }
    UiOptions options;
    switch (ParseUiOptions(argc, argv, options, std::cout, std::cerr)) {
    case OptionsAction::kExitOk:
        return 0;
    case OptionsAction::kExitUsage:
        return kUiUsageExitStatus;
    case OptionsAction::kRun:
        break;
    }
    const std::string conf_path = AbsolutePath(options.conf);
    if (options.problems) return RunProblems(conf_path, stdout);
    const SFSysInfo conf(conf_path);
    // What the daemon could not run with is said before it starts, with
    // the lines; the peers are for the screen to show.
    ConfigCheckOptions check;
    check.contact_server = false;
    const std::vector<ConfigProblem> conf_problems = CheckConfiguration(conf_path, check);
    bool fatal = false;
    for (const ConfigProblem& conf_problem : conf_problems) {
        fprintf(stderr, "sync-ui: %s\n", FormatConfigProblem(conf_path, conf_problem).c_str());
        fatal = fatal || conf_problem.fatal;
    }
    if (fatal) return Fail("sync-daemon cannot run with " + conf_path + "; not started");
    // The library's own log lines (a server that does not answer the UI's
    // questions) go beside the daemon's log, never onto the screen.
    const std::string log_dir = AbsolutePath(conf.DBLocGet()) + "/../log";
    std::error_code log_dir_error;
    std::filesystem::create_directories(log_dir, log_dir_error);
    Logger::Initialize(Logger::TYPE_FILE, log_dir + "/sync-ui.log", log_dir + "/sync-ui.debug", kUiLogRotations);
    const std::string problem = ConfigurationProblem(conf, conf_path);
    if (!problem.empty()) return Fail(problem);
    if (!options.plain && (!isatty(STDIN_FILENO) || !isatty(STDOUT_FILENO))) {
        return Fail("the screen needs a terminal; use --plain for line mode");
    }

    // The port is ours before the daemon exists, or the daemon never starts.
    UiListener listener;
    std::string error;
    if (!listener.Listen(conf.UIPortGet(), error)) return Fail(error + "; sync-daemon not started");
    UiSignals signals;
    if (!signals.Install()) return Fail("cannot set up its signals");

    std::unique_ptr<UiView> view;
    ScreenView* screen = nullptr;
    if (options.plain) {
        setvbuf(stdout, nullptr, _IOLBF, 0);
        view = std::make_unique<PlainView>(stdout, STDIN_FILENO);
    } else {
        auto screen_view = ScreenView::Open(ScreenView::Header{conf.FolderLocGet(), ServerText(conf)}, error);
        if (!screen_view) return Fail(error);
        screen = screen_view.get();
        view = std::move(screen_view);
    }
    SyncState state([&view](SyncState::NoticeKind kind, const std::string& text) { view->Notice(kind, text); });
    state.SetPlaces(ServerText(conf), conf.FolderLocGet());

    UiLoopSettings settings;
    EventDaemonChild event_daemon;
    settings.event_socket = ChooseEventSocket(conf, options, event_daemon, state);
    settings.event_daemon = &event_daemon;
    settings.daemon_program = ProgramBeside(options.daemon, kDaemonName);
    settings.daemon_args = {conf_path};
    NativeStrToUTF8(conf.SessionGet(), settings.session);
    settings.file_status_db = conf.CFSTATDBLocGet();
    settings.stop_timeout_ms = options.stop_timeout_seconds * kMillisecondsPerSecond;
    settings.wait_after_exit = !options.plain;
    // A reload may change the address the probe asks; it runs on its own
    // thread, so it takes a copy under the lock.
    std::mutex probe_target_mutex;
    ServerSignIn probe_target = SignInFor(conf);
    settings.on_reload = [&conf_path, &state, screen, &probe_target_mutex, &probe_target]() {
        const SFSysInfo reloaded(conf_path);
        if (!reloaded.IsLoaded()) return;
        {
            std::lock_guard<std::mutex> lock(probe_target_mutex);
            probe_target = SignInFor(reloaded);
        }
        state.Info("server in the configuration: " + ServerText(reloaded));
        state.SetPlaces(ServerText(reloaded), reloaded.FolderLocGet());
        if (screen != nullptr) screen->SetServer(ServerText(reloaded));
    };

    const SessionRenewal renewal(conf_path);
    settings.renew_session = [&renewal](const std::string& current, std::string& session, std::string& text) {
        return renewal.Renew(current, session, text);
    };

    ServerProbe probe(
        [&probe_target_mutex, &probe_target](const std::string& session) {
            std::unique_lock<std::mutex> lock(probe_target_mutex);
            ServerSignIn target = probe_target;
            lock.unlock();
            return target.CheckSession(session);
        },
        settings.session);
    settings.server_probe = &probe;
    settings.problems_summary = [&conf, &conf_path]() { return ProblemSummary(ListProblems(conf), conf_path); };
    state.ExpectServerAnswers();
    probe.Start();

    UiLoop loop(std::move(settings), listener, signals, *view, state);
    state.Info("listening for the daemon on 127.0.0.1:" + std::to_string(conf.UIPortGet()));
    if (!loop.Start(error)) {
        event_daemon.Stop();
        view.reset();
        return Fail(error);
    }
    const int status = loop.Run();
    // Only after sync-daemon: it holds the event daemon's connection.
    event_daemon.Stop();
    view.reset();
    // The screen is gone: leave the outcome in the terminal.
    if (!options.plain) printf("sync-ui: %s\n", state.exit_text().c_str());
    return status;
}
