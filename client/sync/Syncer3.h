// The syncer for servers of protocol generation 3. Pulling, listing and
// waiting for the workers are the same in both generations, so it is the
// one syncer fixed to generation 3.
#pragma once

#include "Syncer4.h"

#include <utility>

class Syncer3 : public Syncer4 {
public:
    static constexpr int kGeneration = 3;

    explicit Syncer3(TaskManager& manager, ErrorNotifier::Clock clock = ErrorNotifier::SteadyMs)
        : Syncer4(manager, kGeneration, std::move(clock)) {}
};
