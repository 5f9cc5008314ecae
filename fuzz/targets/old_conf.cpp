// The older client's configuration as state-migrator reads it, carried on
// through the system database and the new configuration file: what the
// migrator writes must read back to the values it took from the old file.
#include "FuzzScratch.h"
#include "FuzzTarget.h"

#include "Config.h"
#include "ConfWriter.h"
#include "OldConf.h"
#include "UpdaterV3.h"
#include "UpgradeLog.h"

#include <sys/stat.h>
#include <unistd.h>

#include <map>

namespace {

// An existing directory is accepted, so a scratch tree left by an earlier process is reused.
void MakeDir(const std::string& path) {
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) FuzzFail("cannot create %s", path.c_str());
}

// Builds the old data root, with conf and db below it, that GetOldConf's file lives in and
// updater.Run is given.
std::string OldDataDir() {
    const std::string old_data = FuzzScratchPath("old");
    MakeDir(old_data);
    MakeDir(old_data + "/conf");
    MakeDir(old_data + "/db");
    return old_data;
}

// Seeds come from the configuration writer. On refusal it fills bad_key, and seed building stops
// with that key named.
std::string Written(const std::map<std::string, std::string>& entries) {
    const std::string path = FuzzScratchPath("seed.conf");
    std::string bad_key;
    if (upgrade::ConfWriter::Write(path, entries, bad_key) != upgrade::ConfWriter::OK)
        FuzzFail("the configuration writer refused '%s'", bad_key.c_str());
    return FuzzReadFile(path);
}

}  // namespace

int FuzzOne(const uint8_t* data, size_t size) {
    static const std::string old_data = OldDataDir();
    const std::string conf_path = old_data + "/conf/client.conf";
    const std::string new_conf = old_data + "/conf/client.conf.new";
    // Without these deletions a database or new configuration from an earlier input would survive.
    // The access check could then pass and compare values this input never produced.
    FuzzWriteFile(conf_path, data, size);
    // Each run starts from no earlier result.
    unlink((old_data + "/db/sys.sqlite").c_str());
    unlink(new_conf.c_str());

    // The log sink discards every message.
    upgrade::UpgradeLog log([](const std::string&) {});
    upgrade::_tag_Old_Conf conf;
    // An input GetOldConf refuses ends the run before the migrator sees it.
    if (upgrade::GetOldConf(conf_path, conf, log) != 0) return 1;

    upgrade::UpdaterV3 updater(FuzzScratchPath("app"), log);
    updater.Run(old_data);
    if (access(new_conf.c_str(), F_OK) != 0) return 0;  // a value the writer cannot carry
    Config written;
    FUZZ_CHECK(written.read(new_conf.c_str()) == 0, "the new configuration is unreadable");
    // Only these five keys are compared with the old values; port and the other seed keys are not
    // checked.
    FUZZ_CHECK(written["session"] == conf.session && written["user"] == conf.user &&
                   written["server"] == conf.server && written["client"] == conf.client &&
                   written["watch"] == conf.watch,
               "the new configuration differs from the old one");
    return 0;
}

std::vector<FuzzSeed> FuzzSeeds() {
    return {
        {"valid-written",
         Written({{"user", "alice"}, {"session", "abc123"}, {"server", "192.0.2.1"}, {"port", "8777"},
                  {"client", "alice's mac"}, {"watch", "/Users/alice/Sync Folder"}, {"db_loc", "/old/db"},
                  {"serverName", "nas"}, {"serverID", "id-1"}, {"QBID", "q"}, {"ConnectionMode", "1"}}),
         true},
        {"valid-sql-quotes", "client=\"o'brien'); drop table x;--\"\nsession=s\n", true},
        {"valid-latin1-watch", "watch=\"/Users/caf\xe9\"\nsession=s\n", true},
        {"bad-syntax", "user alice\n", false},
        {"bad-open-quote", "watch=\"/x\n", false},
    };
}
