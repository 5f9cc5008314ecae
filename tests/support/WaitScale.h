// How long a test's waits for the programs it runs may take: the time a
// test names, times SYNC_TEST_WAIT_SCALE (a whole number, 1 when unset).
// The sanitizer runs set it, since their programs run several times
// slower; a wait still ends as soon as its condition holds.
#pragma once

int ScaledWaitMs(int timeout_ms);
