/*
 * Nothing is pinned here, and other threads always count as running.
 */
#include "unloading.h"

namespace ftsim {

void keepLoadedForOwnThread() {}

bool otherThreadsEnded() {
    return false;
}

} // namespace ftsim
