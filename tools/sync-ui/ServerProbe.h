// Asks the sync server, on a thread of its own, whether it answers and
// takes the session: the UI says "connected" only on the server's word,
// and a server that cannot be reached shows at once instead of after the
// daemon's grace time. The loop thread only reads the latest answer.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

class ServerProbe {
public:
    // 0 when the server takes |session|, else the error code.
    using Check = std::function<int(const std::string& session)>;
    static constexpr int kDefaultIntervalMs = 10000;

    ServerProbe(Check check, std::string session, int interval_ms = kDefaultIntervalMs);
    ~ServerProbe();
    ServerProbe(const ServerProbe&) = delete;
    ServerProbe& operator=(const ServerProbe&) = delete;

    void Start();
    // The session to ask about from now on; asks at once.
    void SetSession(const std::string& session);
    void AskNow();
    // True when an answer came since the last call, with its code.
    bool TakeAnswer(int& code);

private:
    void Run();

    Check check_;
    const int interval_ms_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::string session_;
    bool ask_now_ = false;
    bool stop_ = false;
    bool has_answer_ = false;
    int answer_ = 0;
    std::thread thread_;
};
