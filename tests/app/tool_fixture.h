// Starts the tool as its application object does, in a real window, and takes it down after.
#pragma once

#include "morvatflashconfigDlg.h"

#include <gtest/gtest.h>
#include <wx/image.h>
#include <wx/weakref.h>

#include <functional>
#include <vector>

// Runs `action` inside an event loop, where a click's handler runs, and returns once it has.
void runInEventLoop(const std::function<void()>& action);

// Runs the application's main loop until it ends; false when it had to be stopped after
// `limitMs` because nothing ended it.
bool runMainLoop(int limitMs = 10000);

// Asks for the window's closing as its close box does.
void requestClose(wxWindow& window);

// Lets the window paint, then saves what the screen shows of it as a PNG in the folder named by
// SCREENSHOT_DIR (the working folder without it); the image, empty when the capture failed. With
// `drawn` given, the screen is captured again until a picture satisfies it or ten seconds passed.
wxImage saveScreenshot(wxWindow& window, const wxString& fileName,
                       const std::function<bool(const wxImage&)>& drawn = nullptr);

// The share of the gauge's width that the screen shows filled.
double drawnGaugeFill(const wxImage& dialogPicture, const wxWindow& gauge);

// For saveScreenshot: a picture of the dialog whose gauge shows `fill`, to within 2 % of its width.
std::function<bool(const wxImage&)> gaugeDrawnAt(const wxWindow& gauge, double fill);

class ToolTest : public testing::Test {
  protected:
    // The simulated module, where it is on the search path, starts from its default each time.
    void SetUp() override;
    void TearDown() override;

    morvatflashconfigDlg& startTool();
    void click(wxButton* button);

    wxString logText() const { return tool->wxEditLog->GetValue(); }
    std::vector<wxString> deviceItems() const;

    wxWeakRef<wxDialog> window;
    morvatflashconfigDlg* tool = nullptr;
};
