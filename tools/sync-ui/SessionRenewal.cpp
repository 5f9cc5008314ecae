/*
 * Renew loads the configuration, asks the server about the current session and signs in again only
 * when the answer is an account refusal. It uses the stored account, decoded password, client name
 * and, when present, the stored view. On success the new session is written under the key
 * "session"; the other outcomes return kSessionAccepted or kFailed.
 */
#include "SessionRenewal.h"

#include "Config.h"
#include "ConfFileEdit.h"
#include "PassCodec.h"
#include "SFSysInfo.h"
#include "ServerSignIn.h"

namespace {

// The share chosen at set-up ("view_id"); false when none was.
bool StoredView(const std::string& conf_path, View& view) {
    Config config;
    // An unreadable file and an empty "view_id" both mean no share, so the first-generation
    // sign-in is used.
    if (config.read(conf_path.c_str()) != 0) return false;
    const std::string text = config["view_id"];
    if (text.empty()) return false;
    view.id = static_cast<uint64_t>(Config::ParseInt(text));
    return true;
}

}  // namespace

SessionRenewal::Result SessionRenewal::Renew(const std::string& current_session, std::string& session,
                                             std::string& text) const {
    const SFSysInfo conf(conf_path_);
    if (!conf.IsLoaded()) {
        text = "cannot read " + conf_path_;
        return Result::kFailed;
    }
    ServerSignIn server = SignInFor(conf);

    const int check = server.CheckSession(current_session);
    if (check == 0) {
        text = "the server still accepts the session";
        return Result::kSessionAccepted;
    }
    // Unreachable or other errors stop here without signing in, so the file is left as it was.
    if (!IsAccountRefusal(check)) {
        text = "cannot check the session: " + server.Describe(check);
        return Result::kFailed;
    }
    std::string password;
    SyncPassDec(conf.PassGet(), password);
    if (conf.UserGet().empty() || password.empty() || conf.UserGet() == conf.SessionGet()) {
        text = "no account and password in " + conf_path_ + " to sign in with; run sync-ui setup";
        return Result::kFailed;
    }
    View view;
    const bool has_view = StoredView(conf_path_, view);
    const int result = server.SignIn(conf.UserGet(), password, conf.ClientGet(), has_view ? &view : nullptr, session);
    // An empty session counts as a failure even when the code is 0.
    if (result != 0 || session.empty()) {
        text = "signing in again failed: " + server.Describe(result);
        return Result::kFailed;
    }
    if (SetConfKey(conf_path_, "session", session, text) != 0) return Result::kFailed;
    text = "signed in again as " + conf.UserGet();
    return Result::kRenewed;
}
