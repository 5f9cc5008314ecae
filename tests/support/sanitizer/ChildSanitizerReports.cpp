// Under a sanitizer build, the programs a test starts (sync-daemon, the test
// server, the event daemon, the relay, the UI) report into files of a folder
// of this test program's, whatever they do with their standard error, and
// any report found there when the tests end fails the run with its text.
// A child's report would otherwise be lost: most are started with their
// error output thrown away, and a killed or unwatched child's exit status is
// never looked at.
//
// Linked into every test program as an object, so it registers itself.
#include <gtest/gtest.h>

#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
#define SYNC_CHILD_SANITIZER_REPORTS 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
#define SYNC_CHILD_SANITIZER_REPORTS 1
#endif
#endif

#ifdef SYNC_CHILD_SANITIZER_REPORTS
namespace {

// The runtimes read these when a program starts; this program's own were
// read already, so only the children write to the files.
const char* const kOptionVariables[] = {"TSAN_OPTIONS", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"};
const char kReportPrefix[] = "report";

std::string ReadWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

class ChildSanitizerReports : public testing::Environment {
public:
    void SetUp() override {
        const char* tmp = getenv("TMPDIR");
        std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/sanitizer-XXXXXX";
        if (mkdtemp(&pattern[0]) == nullptr) {
            ADD_FAILURE() << "cannot make a folder for the child programs' sanitizer reports";
            return;
        }
        folder_ = pattern;
        const std::string log_path = "log_path=" + folder_ + "/" + kReportPrefix;
        for (const char* variable : kOptionVariables) {
            const char* current = getenv(variable);
            std::string options = current != nullptr && *current != '\0' ? std::string(current) + ":" : std::string();
            setenv(variable, (options + log_path).c_str(), 1);
        }
    }

    void TearDown() override {
        if (folder_.empty()) return;
        for (const std::string& name : ReportFiles()) {
            const std::string path = folder_ + "/" + name;
            ADD_FAILURE() << "a child program's sanitizer report (" << name << "):\n" << ReadWhole(path);
            std::remove(path.c_str());
        }
        rmdir(folder_.c_str());
    }

private:
    std::vector<std::string> ReportFiles() const {
        std::vector<std::string> names;
        DIR* dir = opendir(folder_.c_str());
        if (dir == nullptr) return names;
        while (const dirent* entry = readdir(dir)) {
            const std::string name = entry->d_name;
            if (name.compare(0, sizeof(kReportPrefix) - 1, kReportPrefix) == 0) names.push_back(name);
        }
        closedir(dir);
        return names;
    }

    std::string folder_;
};

testing::Environment* const kChildReports = testing::AddGlobalTestEnvironment(new ChildSanitizerReports);

}  // namespace
#endif
