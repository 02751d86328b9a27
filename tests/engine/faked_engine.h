// A recording engine on the recording stand-in.
#pragma once

#include "fake_d2xx.h"
#include "recording_engine.h"

#include <gtest/gtest.h>

struct FakedEngine {
    FakeD2xx fake;
    RecordingEngine engine;

    FakedEngine() { fake.install(engine); }

    // Opens position 0 and forgets the open, so that what follows is all the fake holds.
    void openChannel() {
        ASSERT_EQ(engine.OpenDevice(0), 0);
        fake.forget();
    }
};
