/*
 * Setup runs its steps in order: check that the configuration may be written, gather server and
 * account, sign in (listing shares first), gather folders, create them, write the configuration
 * and print how to start. A step that fails prints one line to |err| through Fail, and Run returns
 * kSetupFailed, so no folder or file is created before the sign-in succeeded. Answers come from
 * the options first and from AnswerReader otherwise.
 */
#include "SetupCommand.h"

#include "AnswerReader.h"
#include "ConfFileEdit.h"
#include "PassCodec.h"
#include "ServerSignIn.h"
#include "UserDirs.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <vector>

namespace {

constexpr int kSetupFailed = 1;
constexpr const char* kDefaultPort = "7690";
constexpr int kMaxPort = 65535;
constexpr std::filesystem::perms kPrivateDir = std::filesystem::perms::owner_all;

// The filter a first set-up starts with: editor and download leftovers.
constexpr const char* kStarterFilter =
    "[Version]\n"
    "major = 1\n"
    "minor = 1\n"
    "[File]\n"
    "black_ext = \"tmp\", \"swp\", \"part\"\n";

// Values collected by the Gather steps and written by WriteConf: the address as dotted IPv4, the
// folders as FolderPath made them.
struct Answers {
    std::string address;
    int port = 0;
    std::string user;
    std::string password;
    std::string client;
    std::string watch;
    std::string db_folder;
};

class Setup {
public:
    Setup(const SetupOptions& options, FILE* in, FILE* out, FILE* err)
        : options_(options), reader_(in, out), out_(out), err_(err) {}

    int Run();

private:
    // Returns false so each step can end with return Fail(...).
    bool Fail(const std::string& why) const {
        fprintf(err_, "sync-ui setup: %s\n", why.c_str());
        return false;
    }
    bool AskRequired(const std::string& given, const std::string& question, const std::string& fallback,
                     std::string& answer);
    bool GatherServer();
    bool GatherAccount();
    bool GatherFolders();
    bool ChooseView(const std::vector<View>& views, const View*& chosen);
    bool SignIn(std::string& session, const View*& view, std::vector<View>& views);
    bool MakeFolders() const;
    bool WriteConf(const std::string& session, const View* view) const;
    void TellHowToStart(const View* view) const;

    const SetupOptions& options_;
    AnswerReader reader_;
    FILE* out_;
    FILE* err_;
    std::string conf_;
    Answers answers_;
};

// A dotted-quad IPv4 address for |host| (the channels take no names).
bool ResolveIPv4(const std::string& host, std::string& address) {
    in_addr parsed;
    // A host that already parses as IPv4 is kept as typed; otherwise the first IPv4 result of the
    // lookup is used.
    if (inet_pton(AF_INET, host.c_str(), &parsed) == 1) {
        address = host;
        return true;
    }
    addrinfo hints = {};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) return false;
    char text[INET_ADDRSTRLEN];
    // The cast holds because the hints asked for AF_INET only.
    const auto* ipv4 = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
    const bool ok = inet_ntop(AF_INET, &ipv4->sin_addr, text, sizeof(text)) != nullptr;
    // The text was copied into the local buffer before the list is freed.
    freeaddrinfo(found);
    if (ok) address = text;
    return ok;
}

std::string ComputerName() {
    char name[HOST_NAME_MAX + 1] = {};
    // One byte is held back so the name stays terminated even when cut short; a failure or an
    // empty name gives "linux".
    if (gethostname(name, sizeof(name) - 1) != 0 || name[0] == '\0') return "linux";
    return name;
}

bool ParsePort(const std::string& text, int& port) {
    char* end = nullptr;
    const long value = strtol(text.c_str(), &end, 10);
    // The whole text must be a number in range: "7690" passes, while "", "0", "70000" and "80x"
    // fail.
    if (text.empty() || *end != '\0' || value < 1 || value > kMaxPort) return false;
    port = static_cast<int>(value);
    return true;
}

// An absolute path for a folder answer, "~" expanded.
std::string FolderPath(const std::string& answer) {
    const std::string expanded = ExpandHome(answer);
    std::error_code ignored;
    // Errors are ignored; an empty result falls back to the expanded text as given.
    const std::filesystem::path absolute = std::filesystem::absolute(expanded, ignored);
    return absolute.empty() ? expanded : absolute.lexically_normal().string();
}

bool Setup::AskRequired(const std::string& given, const std::string& question, const std::string& fallback,
                        std::string& answer) {
    // A value from the command line is taken without asking.
    if (!given.empty()) {
        answer = given;
        return true;
    }
    // A failed read and an empty answer both stop setup, with different messages.
    if (!reader_.Ask(question, fallback, answer)) return Fail("no answer for: " + question);
    if (answer.empty()) return Fail("an answer is needed for: " + question);
    return true;
}

bool Setup::GatherServer() {
    std::string host, port;
    if (!AskRequired(options_.server, "Server address", "", host)) return false;
    if (!ResolveIPv4(host, answers_.address)) return Fail("cannot find the address of the server '" + host + "'");
    // The port question offers kDefaultPort as its fallback.
    if (!AskRequired(options_.port, "Server port", kDefaultPort, port)) return false;
    if (!ParsePort(port, answers_.port)) return Fail("the port must be a number from 1 to 65535, not '" + port + "'");
    return true;
}

bool Setup::GatherAccount() {
    if (!AskRequired(options_.user, "Account", "", answers_.user)) return false;
    // The password is never taken from the options; it is always asked through AskSecret.
    if (!reader_.AskSecret("Password", answers_.password)) return Fail("no answer for: Password");
    if (answers_.password.empty()) return Fail("the password is empty");
    // Without --client the computer's host name names the client.
    answers_.client = options_.client.empty() ? ComputerName() : options_.client;
    return true;
}

bool Setup::GatherFolders() {
    std::string watch = options_.watch;
    if (watch.empty()) reader_.Ask("Folder to sync", DefaultWatchFolder(), watch);
    answers_.watch = FolderPath(watch);
    // The database folder is never asked for: it comes from the option or DefaultDbFolder.
    answers_.db_folder = FolderPath(options_.db_folder.empty() ? DefaultDbFolder() : options_.db_folder);
    return true;
}

bool Setup::ChooseView(const std::vector<View>& views, const View*& chosen) {
    chosen = nullptr;
    // With one share and no --view, that share is taken without a question.
    if (views.size() == 1 && options_.view.empty()) {
        chosen = &views.front();
        return true;
    }
    std::string wanted = options_.view;
    if (wanted.empty()) {
        fprintf(out_, "The account has %zu shares:\n", views.size());
        for (size_t i = 0; i < views.size(); ++i) fprintf(out_, "  %zu) %s\n", i + 1, views[i].name.c_str());
        if (!reader_.Ask("Share to sync (name or number)", "1", wanted)) return Fail("no share chosen");
    }
    // Matches by name or 1-based number, and a later match replaces an earlier one; with three
    // shares the answer "2" picks views[1].
    for (size_t i = 0; i < views.size(); ++i) {
        if (views[i].name == wanted || std::to_string(i + 1) == wanted) chosen = &views[i];
    }
    if (chosen == nullptr) return Fail("the account has no share '" + wanted + "'");
    return true;
}

bool Setup::SignIn(std::string& session, const View*& view, std::vector<View>& views) {
    ServerSignIn server(answers_.address, answers_.port);
    int result = server.ListViews(answers_.user, answers_.password, views);
    // Only refusals and an unreachable server stop here; other ListViews errors go on to the
    // first-generation sign-in with no view.
    if (IsAccountRefusal(result) || IsUnreachable(result)) return Fail(server.Describe(result));
    view = nullptr;
    // A server that lists no shares takes the first-generation sign-in.
    if (result == 0 && !views.empty() && !ChooseView(views, view)) return false;
    // With |view| still null, ServerSignIn::SignIn sends the first-generation request.
    result = server.SignIn(answers_.user, answers_.password, answers_.client, view, session);
    if (result != 0) return Fail(server.Describe(result));
    if (session.empty()) return Fail("the server gave an empty session");
    return true;
}

bool Setup::MakeFolders() const {
    std::error_code error;
    const std::filesystem::path db(answers_.db_folder);
    // The conf and log folders sit beside the database folder: db ~/.local/share/syncfolder/db
    // gives ~/.local/share/syncfolder/conf and ~/.local/share/syncfolder/log.
    const std::filesystem::path app = db.parent_path();
    for (const std::filesystem::path& dir : {db, app / "conf", app / "log"}) {
        std::filesystem::create_directories(dir, error);
        if (error) return Fail("cannot create " + dir.string() + ": " + error.message());
        // Each of the three folders is set to owner-only access.
        std::filesystem::permissions(dir, kPrivateDir, error);
    }
    std::filesystem::create_directories(answers_.watch, error);
    // A path that exists but is not a folder fails too.
    if (error || !std::filesystem::is_directory(answers_.watch)) {
        return Fail("cannot create the folder to sync " + answers_.watch + (error ? ": " + error.message() : ""));
    }
    const std::filesystem::path filter = app / "conf" / "filter";
    // An existing filter file is kept, so a setup run with --force leaves it as it was.
    if (!std::filesystem::exists(filter)) {
        std::ofstream file(filter);
        file << kStarterFilter;
        if (!file) return Fail("cannot write the filter file " + filter.string());
    }
    const std::filesystem::path conf_dir = std::filesystem::path(conf_).parent_path();
    // The configuration's own folder is made last; a bare file name has no parent to create.
    if (!conf_dir.empty()) std::filesystem::create_directories(conf_dir, error);
    if (error) return Fail("cannot create " + conf_dir.string() + ": " + error.message());
    return true;
}

bool Setup::WriteConf(const std::string& session, const View* view) const {
    std::string stored_password;
    // Only the encoded form of the password goes to the file.
    SyncPassEnc(answers_.password, stored_password);
    ConfEntries entries = {
        {"user", answers_.user},
        {"password", stored_password},
        {"client", answers_.client},
        {"session", session},
        {"server", answers_.address},
        {"port", std::to_string(answers_.port)},
        {"watch", answers_.watch},
        {"db_loc", answers_.db_folder},
    };
    // view_id is written only when a share was chosen; SessionRenewal reads it back to sign in to
    // the same share.
    if (view != nullptr) entries.push_back({"view_id", std::to_string(view->id)});
    const std::string header =
        "Written by sync-ui setup. Private: it holds the password (encoded) and the\n"
        "session the server gave at sign-in; sync-ui signs in again with them when the\n"
        "server refuses the session. Start with: sync-ui " + conf_;
    std::string error;
    if (WriteNewConf(conf_, header, entries, error) != 0) return Fail(error);
    return true;
}

void Setup::TellHowToStart(const View* view) const {
    fprintf(out_, "Signed in as %s on %s:%d%s.\n", answers_.user.c_str(), answers_.address.c_str(), answers_.port,
            view != nullptr ? (", share " + view->name).c_str() : "");
    fprintf(out_, "Wrote %s (only you can read it).\n", conf_.c_str());
    fprintf(out_, "Folder to sync: %s\n", answers_.watch.c_str());
    fprintf(out_,
            "Start:\n"
            "  sync-ui %s            (the screen; q quits)\n"
            "  sync-ui --plain %s    (one line per event)\n"
            "or as a service: systemctl --user enable --now sync-ui.service\n",
            conf_.c_str(), conf_.c_str());
}

int Setup::Run() {
    // The path is made absolute first, so the existence check and every message use that form.
    conf_ = FolderPath(options_.conf.empty() ? DefaultConfPath() : options_.conf);
    // Without --force an existing file stops setup before any question is asked.
    if (!options_.force && access(conf_.c_str(), F_OK) == 0) {
        Fail(conf_ + " exists; --force replaces it");
        return kSetupFailed;
    }
    std::string session;
    const View* view = nullptr;
    std::vector<View> views;
    if (!GatherServer() || !GatherAccount() || !SignIn(session, view, views) || !GatherFolders() ||
        !MakeFolders() || !WriteConf(session, view))
        return kSetupFailed;
    TellHowToStart(view);
    return 0;
}

}  // namespace

int RunSetup(const SetupOptions& options, FILE* in, FILE* out, FILE* err) {
    // Setup keeps a reference to |options|, which outlives it here.
    return Setup(options, in, out, err).Run();
}
