// The main dialog as the toolkit shows it: controls, callbacks, yielding and closing.
#include "tool_fixture.h"

#include <wx/app.h>
#include <wx/display.h>
#include <wx/evtloop.h>
#include <wx/settings.h>

#include <set>

namespace {

// A row's place in the table is itself an expectation, because the test compares row i with the
// dialog's i-th remaining child.
struct ControlCase {
    const char* name;
    wxClassInfo* kind;
    int id;
    wxPoint position;
    wxSize size;
    long style;
};

const ControlCase controlsInCreationOrder[] = {
    {"WxBtnDownloadConfig", wxCLASSINFO(wxButton), 1007, {225, 208}, {196, 29}, 0},
    {"WxBtnLoadFile", wxCLASSINFO(wxButton), 1006, {10, 208}, {197, 29}, 0},
    {"WxComboSelectDev", wxCLASSINFO(wxComboBox), 1005, {225, 168}, {196, 23}, wxCB_READONLY},
    {"WxGaugeProgress", wxCLASSINFO(wxGauge), 1004, {12, 129}, {409, 26}, wxGA_HORIZONTAL},
    {"wxEditLog", wxCLASSINFO(wxTextCtrl), 1003, {12, 8}, {409, 115}, 0x30},
    {"WxBtnScan", wxCLASSINFO(wxButton), 1002, {12, 167}, {196, 29}, 0},
};

using DialogTest = ToolTest;

TEST_F(DialogTest, ControlsAreCreatedInOrderWithTheirIdsNamesPlacesAndStyles) {
    morvatflashconfigDlg& dialog = startTool();
    std::vector<wxWindow*> controls;
    // GetChildren lists the children in the order they were added. Top-level ones, such as a file
    // dialog, are skipped because they are not controls placed on the dialog's face.
    for (wxWindow* child : dialog.GetChildren())
        if (!child->IsTopLevel())
            controls.push_back(child);
    // This has to be an ASSERT: with more children than rows, the loop below would read past the
    // end of the table.
    ASSERT_EQ(controls.size(), std::size(controlsInCreationOrder));
    for (std::size_t i = 0; i < controls.size(); ++i) {
        const ControlCase& expected = controlsInCreationOrder[i];
        SCOPED_TRACE(expected.name);
        wxWindow* control = controls[i];
        EXPECT_EQ(control->GetName(), expected.name);
        EXPECT_TRUE(control->IsKindOf(expected.kind));
        EXPECT_EQ(control->GetId(), expected.id);
        EXPECT_EQ(control->GetPosition(), expected.position);
        EXPECT_EQ(control->GetSize(), expected.size);
        EXPECT_EQ(control->GetWindowStyleFlag(), expected.style);
        EXPECT_EQ(control->GetParent(), &dialog);
    }
    // Ties the dialog's member pointers to the children just checked by address, so a member that
    // points to another control fails even when every child looks right.
    const std::vector<wxWindow*> members = {dialog.WxBtnDownloadConfig, dialog.WxBtnLoadFile,
                                            dialog.WxComboSelectDev,    dialog.WxGaugeProgress,
                                            dialog.wxEditLog,           dialog.WxBtnScan};
    EXPECT_EQ(controls, members);
    EXPECT_EQ(dialog.WxBtnDownloadConfig->GetLabel(), "Program Flash");
    EXPECT_EQ(dialog.WxBtnLoadFile->GetLabel(), "Load Binary File");
    EXPECT_EQ(dialog.WxBtnScan->GetLabel(), "Scan For Devices");
}

// Most of the dialog's face is the toolkit's background; the log and the controls are not.
std::size_t distinctColours(const wxImage& image) {
    // Each pixel is packed into one number so that the set can drop duplicates: red 255, green 0,
    // blue 16 becomes 0xFF0010.
    std::set<unsigned long> colours;
    const unsigned char* pixel = image.GetData();
    // wxImage keeps three bytes per pixel, row after row without padding, so one pointer stepping
    // by 3 covers the whole picture.
    for (int i = 0; i < image.GetWidth() * image.GetHeight(); ++i, pixel += 3)
        colours.insert(pixel[0] << 16 | pixel[1] << 8 | pixel[2]);
    return colours.size();
}

TEST_F(DialogTest, ScreenshotAsItStarts) {
    // The predicate makes saveScreenshot capture again until the controls have been painted. It
    // gives up after ten seconds and returns its last picture, which is why the colour count is
    // checked again below.
    const wxImage picture =
        saveScreenshot(startTool(), "dialog-at-start.png",
                       [](const wxImage& screen) { return distinctColours(screen) > 16; });
    // An invalid image means that capturing or saving failed; it has no pixels for distinctColours
    // to read.
    ASSERT_TRUE(picture.IsOk());
    EXPECT_EQ(picture.GetSize(), wxSize(442, 286));
    EXPECT_GT(distinctColours(picture), 16u);
}

TEST_F(DialogTest, InitialStateOfTheControls) {
    morvatflashconfigDlg& dialog = startTool();
    EXPECT_EQ(dialog.WxGaugeProgress->GetRange(), 100);
    EXPECT_EQ(dialog.WxGaugeProgress->GetValue(), 0);

    const wxFont font = dialog.wxEditLog->GetFont();
    EXPECT_EQ(font.GetPointSize(), 9);
    EXPECT_EQ(font.GetStyle(), wxFONTSTYLE_NORMAL);
    EXPECT_EQ(font.GetWeight(), wxFONTWEIGHT_BOLD);
    EXPECT_FALSE(font.GetUnderlined());
    EXPECT_EQ(font.GetFaceName(), "Tahoma");
    EXPECT_FALSE(dialog.wxEditLog->IsEditable());
    EXPECT_TRUE(dialog.wxEditLog->IsMultiLine());

    EXPECT_EQ(dialog.WxBtnScan->GetFont(), wxSystemSettings::GetFont(wxSYS_DEFAULT_GUI_FONT));
    EXPECT_TRUE(dialog.selectedFilePath.empty());
}

TEST_F(DialogTest, FileDialogIsCreatedOnceForOpeningBinaryFiles) {
    morvatflashconfigDlg& dialog = startTool();
    wxFileDialog* files = dialog.WxDlgLoadFile;
    ASSERT_NE(files, nullptr);
    EXPECT_EQ(files->GetName(), "filedlg");
    EXPECT_EQ(files->GetMessage(), "Please select a file");
    EXPECT_EQ(files->GetWildcard(), "Binary Files (*.bin)|*.bin|All Files (*.*)|*.*");
    // Only the flags named in the mask are compared. Other style bits may be set, but saving,
    // multiple selection or a must-exist check would fail the test.
    EXPECT_EQ(files->GetWindowStyleFlag() & (wxFD_OPEN | wxFD_SAVE | wxFD_OVERWRITE_PROMPT |
                                             wxFD_FILE_MUST_EXIST | wxFD_MULTIPLE),
              wxFD_OPEN);
    EXPECT_FALSE(files->IsShown());

    // The toolkit takes no hidden window as a dialog's parent, so the dialog deletes it itself.
    wxWeakRef<wxFileDialog> fileDialog = files;
    // The weak reference turns null when its window is destroyed, which shows that the dialog took
    // the file dialog with it. The reference named dialog dangles from here on.
    delete &dialog;
    EXPECT_FALSE(fileDialog);
}

TEST_F(DialogTest, WindowHasItsIdTitleStyleSizeAndIsCentred) {
    morvatflashconfigDlg& dialog = startTool();
    EXPECT_EQ(dialog.GetId(), 1);
    EXPECT_EQ(dialog.GetName(), "dialog");
    EXPECT_EQ(dialog.GetTitle(), "Tavik Flash Config Tool V2");
    // The toolkit adds tab traversal to every dialog.
    EXPECT_EQ(dialog.GetWindowStyleFlag() & ~wxTAB_TRAVERSAL, 0x20001C20);
    EXPECT_EQ(dialog.GetParent(), nullptr);
    EXPECT_FALSE(dialog.GetIcon().IsOk());
    EXPECT_TRUE(dialog.IsShown());
    EXPECT_EQ(dialog.GetSize(), wxSize(442, 286));

    // The client area leaves out the desktop's panels. On an area of 1920 by 1080 at the origin,
    // the expected corner is (1920 - 442) / 2 = 739 and (1080 - 286) / 2 = 397. The tolerance of
    // one pixel absorbs rounding when a difference is odd.
    const wxRect area = wxDisplay(&dialog).GetClientArea();
    const wxPoint centred(area.x + (area.width - 442) / 2, area.y + (area.height - 286) / 2);
    EXPECT_NEAR(dialog.GetPosition().x, centred.x, 1);
    EXPECT_NEAR(dialog.GetPosition().y, centred.y, 1);
}

// Reaches the table the toolkit's static event-table macros build for the dialog.
struct EventTableOf : morvatflashconfigDlg {
    // The table is a protected static member, so only a derived class can hand it out. No object
    // of this type is needed.
    static const wxEventTable& dialogs() { return sm_eventTable; }
    static const wxEventTable& base() { return wxDialog::sm_eventTable; }
};

TEST(DialogEventTable, RoutesCloseInitAndTheThreeButtonsInOrder) {
    const wxEventTable& table = EventTableOf::dialogs();
    // The toolkit goes on to the base table when an event matches no entry here, so this link
    // keeps wxDialog's own handling reachable.
    EXPECT_EQ(table.baseTable, &EventTableOf::base());
    const std::pair<wxEventType, int> expected[] = {{wxEVT_CLOSE_WINDOW, wxID_ANY},
                                                    {wxEVT_INIT_DIALOG, wxID_ANY},
                                                    {wxEVT_BUTTON, 1007},
                                                    {wxEVT_BUTTON, 1006},
                                                    {wxEVT_BUTTON, 1002}};
    std::size_t count = 0;
    // The macros end the entries with one whose function is null; the count stops there and leaves
    // it out.
    while (table.entries[count].m_fn != nullptr)
        ++count;
    ASSERT_EQ(count, std::size(expected));
    for (std::size_t i = 0; i < count; ++i) {
        EXPECT_EQ(table.entries[i].m_eventType, expected[i].first) << "entry " << i;
        EXPECT_EQ(table.entries[i].m_id, expected[i].second) << "entry " << i;
    }
}

TEST_F(DialogTest, PrintLogAppendsOneLineFeedPerMessage) {
    morvatflashconfigDlg& dialog = startTool();
    dialog.clearLog();
    // The second call covers clearing a log that is already empty.
    dialog.clearLog();
    EXPECT_EQ(logText(), "");
    dialog.printLog("first");
    dialog.printLog("No device found\n");
    dialog.printLog("");
    dialog.printLog("last");
    // Each message gains one line feed, whatever it ends with. "No device found\n" therefore ends
    // in two, and the empty message adds a third before "last".
    EXPECT_EQ(logText(), "first\nNo device found\n\n\nlast\n");
    dialog.clearLog();
    EXPECT_EQ(logText(), "");
}

TEST_F(DialogTest, DeviceListKeepsTheOrderOfAddDevice) {
    morvatflashconfigDlg& dialog = startTool();
    wxComboBox& list = *dialog.WxComboSelectDev;
    // Removes what the start-up scan may have listed, so that the items below are the only ones.
    list.Clear();
    for (const char* text : {"Tavik Kintex 7 FPGA Module B 1", "Tavik Kintex 7 FPGA Module A 0",
                             "Tavik Kintex 7 FPGA Module A a"})
        dialog.addDevice(text);
    // Module B was added before Module A, so a list that sorted its items would fail here.
    EXPECT_EQ(deviceItems(), (std::vector<wxString>{"Tavik Kintex 7 FPGA Module B 1",
                                                    "Tavik Kintex 7 FPGA Module A 0",
                                                    "Tavik Kintex 7 FPGA Module A a"}));
    // Read-only: the value can only be one of the items.
    list.SetValue("typed text");
    EXPECT_NE(list.GetValue(), "typed text");
    list.SetSelection(2);
    EXPECT_EQ(list.GetValue(), "Tavik Kintex 7 FPGA Module A a");
}

TEST_F(DialogTest, GaugeTakesRangesAboveSixteenBits) {
    morvatflashconfigDlg& dialog = startTool();
    // 70000 does not fit in sixteen bits and would be cut to 4464; 16777216 is 2 to the power of
    // 24. The fill is value / range, as in 17500 / 70000 = 0.25. The repeated row checks that
    // setting the same numbers again changes nothing.
    const struct {
        int range;
        int value;
        double fill;
    } cases[] = {{100, 50, 0.5},
                 {16777216, 12582912, 0.75},
                 {16777216, 12582912, 0.75},
                 {70000, 17500, 0.25}};
    for (const auto& shown : cases) {
        SCOPED_TRACE(shown.range);
        // The range goes first: 12582912 would lie outside the range of 100 left by the first row.
        dialog.setProgressRange(shown.range);
        dialog.setProgress(shown.value);
        EXPECT_EQ(dialog.WxGaugeProgress->GetRange(), shown.range);
        EXPECT_EQ(dialog.WxGaugeProgress->GetValue(), shown.value);
        const wxImage picture =
            saveScreenshot(dialog, "gauge.png", gaugeDrawnAt(*dialog.WxGaugeProgress, shown.fill));
        ASSERT_TRUE(picture.IsOk());
        // Checked again because saveScreenshot also returns when its time runs out. On a gauge 409
        // pixels wide, 0.02 allows about 8 pixels.
        EXPECT_NEAR(drawnGaugeFill(picture, *dialog.WxGaugeProgress), shown.fill, 0.02);
    }
}

TEST_F(DialogTest, ProcessEventsDispatchesPendingEventsButNothingFromInsideAYield) {
    morvatflashconfigDlg& dialog = startTool();
    std::vector<std::string> order;
    // Both events are queued before the yield, so processEvents finds them pending. The nested
    // call happens while the first is being handled; if it dispatched anything, "second event"
    // would come before "outer event done".
    runInEventLoop([&] {
        wxTheApp->CallAfter([&] {
            order.push_back("outer event");
            dialog.processEvents(); // inside the yield below: must neither assert nor dispatch
            order.push_back("outer event done");
        });
        wxTheApp->CallAfter([&] { order.push_back("second event"); });
        dialog.processEvents();
        order.push_back("yield returned");
    });
    EXPECT_EQ(order, (std::vector<std::string>{"outer event", "outer event done", "second event",
                                               "yield returned"}));
}

TEST_F(DialogTest, ClosingWhileIdleEndsTheMainLoop) {
    morvatflashconfigDlg& dialog = startTool();
    // Queued, because the main loop has to be running before the close can end it.
    wxTheApp->CallAfter([&] { requestClose(dialog); });
    // True means that the loop ended by itself, before the time limit of runMainLoop stopped it.
    EXPECT_TRUE(runMainLoop());
    EXPECT_FALSE(window);
}

// A command of the test's own: yields until it has seen `yields` dispatches, as the flash phases
// do, and reports what the dialog looked like meanwhile.
struct YieldingCommand {
    morvatflashconfigDlg& dialog;
    int yields;
    // Once true it stays true, so a single glimpse of an enabled button during the run is
    // remembered.
    bool buttonsEnabledDuringRun = false;
    bool finished = false;

    void operator()() {
        for (int i = 0; i < yields; ++i) {
            buttonsEnabledDuringRun = buttonsEnabledDuringRun || anyButtonEnabled();
            dialog.processEvents();
            // Spreads the yields over time, so that 50 of them leave about 50 milliseconds for
            // events to arrive.
            wxMilliSleep(1);
        }
        // Reached only after the last yield, so a run that was cut short leaves this false.
        finished = true;
    }
    bool anyButtonEnabled() const {
        return dialog.WxBtnScan->IsEnabled() || dialog.WxBtnLoadFile->IsEnabled() ||
               dialog.WxBtnDownloadConfig->IsEnabled();
    }
};

TEST_F(DialogTest, ClosingWhileACommandYieldsLetsItFinishThenEndsTheMainLoop) {
    morvatflashconfigDlg& dialog = startTool();
    YieldingCommand command{dialog, 50};
    bool finishedBeforeDestruction = false;
    // Destroy events of child windows travel up to the dialog as well. The address, used only for
    // comparing, picks out the dialog's own.
    const wxWindow* const dialogWindow = &dialog;
    dialog.Bind(wxEVT_DESTROY, [&](wxWindowDestroyEvent& event) {
        if (event.GetEventObject() == dialogWindow)
            finishedBeforeDestruction = command.finished;
        event.Skip();
    });
    wxTheApp->CallAfter([&] {
        // The close event is sent on a later idle pass, so it arrives while the command started on
        // the next line is yielding.
        requestClose(dialog);
        // std::ref keeps the run on this object; a copy would set its own finished flag and leave
        // this one false.
        dialog.runCommand(std::ref(command));
    });
    EXPECT_TRUE(runMainLoop());
    EXPECT_TRUE(command.finished);
    EXPECT_TRUE(finishedBeforeDestruction);
    EXPECT_FALSE(window);
}

TEST_F(DialogTest, NoCommandStartsOnceAClosedWindowIsGoing) {
    // The deletion waits for the toolkit's next idle pass, which any yield runs: a command that
    // started in between would have the window deleted under it.
    morvatflashconfigDlg& dialog = startTool();
    YieldingCommand command{dialog, 50};
    YieldingCommand later{dialog, 5};
    int laterRuns = 0;
    wxTheApp->CallAfter([&] {
        requestClose(dialog);
        dialog.runCommand([&] {
            command();
            // Dispatched after this command has returned, before the idle pass.
            wxTheApp->CallAfter([&] {
                // The dialog may already be gone when this event is dispatched, and then the
                // reference must not be used.
                if (window)
                    dialog.runCommand([&] {
                        ++laterRuns;
                        later();
                    });
            });
        });
    });
    EXPECT_TRUE(runMainLoop());
    EXPECT_TRUE(command.finished);
    // Holds whether the window was gone by then or runCommand refused the later command.
    EXPECT_EQ(laterRuns, 0);
    EXPECT_FALSE(window);
}

TEST_F(DialogTest, ButtonsAreDisabledWhileACommandRunsAndASecondCommandIsRefused) {
    morvatflashconfigDlg& dialog = startTool();
    YieldingCommand command{dialog, 20};
    int secondCommandRuns = 0;
    runInEventLoop([&] {
        // Queued before the command starts, so the command's own yields dispatch it in the middle
        // of the run.
        wxTheApp->CallAfter([&] {
            EXPECT_TRUE(dialog.isCommandRunning());
            dialog.runCommand([&] { ++secondCommandRuns; });
        });
        dialog.runCommand(std::ref(command));
    });
    EXPECT_TRUE(command.finished);
    EXPECT_FALSE(command.buttonsEnabledDuringRun);
    // Still zero after the first command has ended, so the second one was dropped and not kept for
    // later.
    EXPECT_EQ(secondCommandRuns, 0);
    EXPECT_FALSE(dialog.isCommandRunning());
    EXPECT_TRUE(command.anyButtonEnabled());
    EXPECT_TRUE(dialog.WxBtnScan->IsEnabled() && dialog.WxBtnLoadFile->IsEnabled() &&
                dialog.WxBtnDownloadConfig->IsEnabled());
    // The refusal lasts only as long as a command runs. The count is read straight afterwards, so
    // runCommand must have run the function before returning.
    dialog.runCommand([&] { ++secondCommandRuns; });
    EXPECT_EQ(secondCommandRuns, 1);
}

} // namespace
