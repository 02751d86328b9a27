#include "run_status.h"

#include "d2xx_api.h"
#include "flash_vocabulary.h"

int exitStatusOf(RunStatus status) {
    switch (status) {
    case RunStatus::Done:
        return 0;
    case RunStatus::FlashDiffers:
        return 1;
    case RunStatus::Usage:
        return 2;
    case RunStatus::NoModule:
        return 3;
    case RunStatus::Device:
        return 4;
    case RunStatus::Library:
        return 5;
    case RunStatus::Interrupted:
        return 130; // as a shell shows a run that SIGINT ended
    }
    return 4;
}

// The engine's own codes start where no D2XX status reaches; of the numbers left, those beyond
// the D2XX statuses are the platform's.
EngineStatus engineStatus(int code) {
    if (code == 0)
        return {};
    if (code >= flash::status::NO_IMAGE_LOADED && code <= flash::status::STOPPED)
        return {code, StatusOrigin::Engine};
    if (code > 0 && code <= static_cast<int>(FT_DEVICE_LIST_NOT_READY))
        return {code, StatusOrigin::D2xx};
    return {code, StatusOrigin::System};
}

EngineStatus systemError(int code) {
    return {code, code == 0 ? StatusOrigin::None : StatusOrigin::System};
}
