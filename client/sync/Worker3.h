// The worker for servers of protocol generation 3. Only the upload
// request differs between the generations, and that difference lives in
// the request's dialect, so this is the one worker fixed to generation 3:
// it speaks command 7 without the meta blocks and tests files against the
// generation-3 filter (its own, loaded from the same filter file).
#pragma once

#include "Worker4.h"

#include <string>

class Worker3 : public Worker4 {
public:
    static constexpr int kGeneration = 3;

    Worker3(TaskManager& manager, TaskContext& context) : Worker4(manager, context, kGeneration) {}

    static int LoadBlackList(const std::string& path) { return Worker4::LoadBlackList(path, kGeneration); }
};
