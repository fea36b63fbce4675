/*
 * Sets and reads one atomic stop flag, which nothing here lowers again.
 */
#include "runtime/base/KQRunnable.h"

KQRunnable::~KQRunnable() = default;

uint32_t KQRunnable::requestStop() { return stop_.exchange(1); }

uint32_t KQRunnable::isStopRequested() { return stop_.load(); }
