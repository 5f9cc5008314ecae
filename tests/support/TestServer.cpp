/*
 * Runs the sync test server program as a child process and wraps its admin subcommands, fault file
 * and tab-separated request log for tests. TestDir supplies the scratch folder, whose "root"
 * subfolder becomes the server's root, and ServiceProcess holds the child and its port.
 */
#include "TestServer.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <sstream>

namespace {

constexpr const char* kLoopback = "127.0.0.1";

}  // namespace

// Each account becomes a line "user:password:session", so the default file holds the two accounts
// declared in the header.
TestServerProcess::Options::Options()
    : users(std::string(kTestServerUser) + ":" + kTestServerPassword + ":" + kTestServerSession + "\n" +
            kTestServerUser2 + ":" + kTestServerPassword2 + ":" + kTestServerSession2 + "\n") {}

TestServerProcess::TestServerProcess() : TestServerProcess(Options()) {}

TestServerProcess::TestServerProcess(Options options) : options_(std::move(options)), root_(dir_ / "root") {}

TestServerProcess::~TestServerProcess() { Stop(); }

bool TestServerProcess::Start() {
    const std::string users = dir_.Write("users", options_.users);
    // Mode 0600 leaves the users file readable and writable by its owner only.
    chmod(users.c_str(), 0600);
    // Started again, it listens where it did before: its clients keep
    // their address.
    std::vector<std::string> args = {SYNC_TEST_SERVER_PATH, "--root", root_, "--port", std::to_string(process_.port()), "--users", users,
                                     "--keepalive", std::to_string(options_.keepalive)};
    args.insert(args.end(), options_.extra_args.begin(), options_.extra_args.end());
    return process_.Start(args);
}

int TestServerProcess::Stop() { return process_.Stop(); }

std::string TestServerProcess::SharePath(const std::string& path) const { return root_ + "/share" + path; }

ProgramResult TestServerProcess::Admin(std::vector<std::string> args) const {
    if (args.empty()) return ProgramResult();
    // The root option goes right after the subcommand: {"put", "/a", local} runs as put --root
    // <root> /a <local>.
    args.insert(args.begin() + 1, {"--root", root_});
    return RunProgram(SYNC_TEST_SERVER_PATH, args);
}

void TestServerProcess::SetFaults(const std::string& rules) const {
    // A new file each time: the server notices the change by its identity.
    const std::string next = root_ + "/faults.next";
    WriteFileText(next, rules);
    // rename over the old file swaps the rules in one step, so the server never reads a
    // half-written rule file.
    if (rename(next.c_str(), (root_ + "/faults").c_str()) != 0) ADD_FAILURE() << "cannot replace the fault rules";
}

std::vector<std::string> TestServerProcess::RequestLogLines() const {
    std::vector<std::string> lines;
    std::istringstream text(ReadFileText(root_ + "/requests.log"));
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    return lines;
}

std::vector<std::vector<std::string>> TestServerProcess::Requests(const std::string& command,
                                                                 const std::string& path) const {
    std::vector<std::vector<std::string>> found;
    for (const std::string& line : RequestLogLines()) {
        std::vector<std::string> fields;
        std::istringstream in(line);
        for (std::string field; std::getline(in, field, '\t');) fields.push_back(field);
        // Lines with fewer than three tab-separated fields are skipped; field 0 is the command and
        // field 2 the path.
        if (fields.size() < 3 || fields[0] != command) continue;
        // An empty |path| keeps every line for the command.
        if (path.empty() || fields[2] == path) found.push_back(std::move(fields));
    }
    return found;
}

AuthInfo TestServerProcess::Auth(const std::string& session) const {
    AuthInfo info;
    info.address = kLoopback;
    info.port = static_cast<uint32_t>(port());
    info.session = session;
    return info;
}

int TestServerProcess::Connect(Channel& channel) const { return channel.Open(kLoopback, port(), false); }
