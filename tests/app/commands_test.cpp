// The dialog's commands end to end, in a real window, against the simulated module.
#include "disturbed_calls.h"
#include "read_faults.h"
#include "simulation.h"
#include "tool_fixture.h"

#include <wx/app.h>
#include <wx/modalhook.h>
#include <wx/testing.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const wxString BANNER = "TAVIK CONFIGURATION TOOL\nwww.example.com\n \n";
const char* const CHANNEL_A = "Tavik Kintex 7 FPGA Module A";
const char* const CHANNEL_B = "Tavik Kintex 7 FPGA Module B";
const char* const FOREIGN_DEVICE = "USB <-> Serial Converter";

std::vector<std::uint8_t> imageOfSize(std::size_t size) {
    std::vector<std::uint8_t> bytes(size);
    std::uint32_t state = 0x12345678;
    for (std::uint8_t& byte : bytes) {
        state = state * 1664525u + 1013904223u;
        byte = static_cast<std::uint8_t>(state >> 24);
    }
    return bytes;
}

// Answers the file dialog as its user does: GTK's chooser shows the chosen file once it has loaded
// the file's folder in the background, and only then is the choice accepted.
class ChooseFile : public wxExpectModal<wxFileDialog> {
  public:
    explicit ChooseFile(const wxString& path, int button = wxID_OK)
        : wxExpectModal<wxFileDialog>(path, button) {}

  protected:
    int OnInvoked(wxFileDialog* files) const override {
        const int button = wxExpectModal<wxFileDialog>::OnInvoked(files);
        for (int wait = 0; wait < 1000 && files->GetPath() != m_path; ++wait) {
            wxTheApp->Yield(true);
            wxMilliSleep(5);
        }
        EXPECT_EQ(files->GetPath(), m_path);
        return button;
    }
};

class CommandTest : public ToolTest {
  protected:
    void SetUp() override {
        sim = simulation();
        ASSERT_NE(sim, nullptr) << "the simulated module's library is not on the search path";
        sim->ftsim_reset();
        // A parameterised test's name holds a '/', which would make a folder inside a folder.
        std::string name = testing::UnitTest::GetInstance()->current_test_info()->name();
        std::replace(name.begin(), name.end(), '/', '_');
        folder = std::filesystem::temp_directory_path() /
                 ("app_tests_" + std::to_string(getpid()) + "_" + name);
        std::filesystem::create_directories(folder);
    }
    void TearDown() override {
        ToolTest::TearDown();
        std::filesystem::remove_all(folder);
    }

    void attach(const std::vector<const char*>& descriptions, int flashPosition) {
        sim->ftsim_set_devices(descriptions.data(), static_cast<int>(descriptions.size()));
        sim->ftsim_set_flash_position(flashPosition);
    }

    wxString writeFile(const std::string& name, const std::vector<std::uint8_t>& bytes) {
        const std::filesystem::path path = folder / name;
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
        return wxString(path.string());
    }

    void loadImage(const std::vector<std::uint8_t>& bytes) {
        ASSERT_EQ(tool->loadImageFile(writeFile("image.bin", bytes)), 0);
    }

    std::vector<std::uint8_t> flash(std::size_t length) const {
        std::vector<std::uint8_t> bytes(length);
        sim->ftsim_flash_peek(0, bytes.data(), length);
        return bytes;
    }

    std::uint64_t libraryCalls() const {
        ftsim_stats stats{};
        sim->ftsim_get_stats(&stats);
        return stats.calls;
    }

    // What the log holds after the banner.
    wxString logAfterBanner() const {
        const wxString log = logText();
        EXPECT_TRUE(log.StartsWith(BANNER)) << log;
        return log.Mid(BANNER.length());
    }

    const Simulation* sim = nullptr;
    std::filesystem::path folder;
};

TEST_F(CommandTest, StartUpWithTheModuleListsBothChannelsAndSelectsTheFirst) {
    startTool();
    EXPECT_EQ(logText(), BANNER);
    EXPECT_EQ(deviceItems(), (std::vector<wxString>{"Tavik Kintex 7 FPGA Module A 0",
                                                    "Tavik Kintex 7 FPGA Module B 1"}));
    EXPECT_EQ(tool->WxComboSelectDev->GetSelection(), 0);
    EXPECT_EQ(tool->WxComboSelectDev->GetValue(), "Tavik Kintex 7 FPGA Module A 0");
}

TEST_F(CommandTest, StartUpWithNoDeviceReportsNothingAndSelectsNothing) {
    attach({}, -1);
    startTool();
    EXPECT_EQ(logText(), BANNER);
    EXPECT_TRUE(deviceItems().empty());
    EXPECT_EQ(tool->WxComboSelectDev->GetSelection(), wxNOT_FOUND);
    // "Select Device" is not one of the read-only list's items, so the control shows nothing.
    EXPECT_EQ(tool->WxComboSelectDev->GetValue(), "");
}

TEST_F(CommandTest, ScanForDevicesRefillsTheListAndSelectsItsFirstItem) {
    startTool();
    tool->WxComboSelectDev->SetSelection(1);
    attach({FOREIGN_DEVICE, CHANNEL_A, CHANNEL_B}, 1);
    click(tool->WxBtnScan);
    EXPECT_EQ(deviceItems(), (std::vector<wxString>{"Tavik Kintex 7 FPGA Module A 1",
                                                    "Tavik Kintex 7 FPGA Module B 2"}));
    EXPECT_EQ(tool->WxComboSelectDev->GetSelection(), 0);

    attach({}, -1); // unplugged
    click(tool->WxBtnScan);
    EXPECT_TRUE(deviceItems().empty());
    EXPECT_EQ(tool->WxComboSelectDev->GetSelection(), wxNOT_FOUND);
    EXPECT_EQ(logText(), BANNER);
}

TEST_F(CommandTest, LoadBinaryFileLogsTheChosenNameBeforeTheLoadsOwnMessages) {
    startTool();
    const std::vector<std::uint8_t> image = imageOfSize(5000);
    const wxString imagePath = writeFile("image.bin", image);
    const wxString emptyPath = writeFile("empty.bin", {});
    const struct {
        wxString path;
        wxString lines;
        std::uint32_t imageLength;
    } cases[] = {
        {imagePath, "File selected \"image.bin\"\n", 5000},
        {emptyPath, "File selected \"empty.bin\"\nFailed to read the selected file...\n", 0},
    };
    for (const auto& chosen : cases) {
        SCOPED_TRACE(chosen.path);
        tool->clearLog();
        wxTEST_DIALOG(click(tool->WxBtnLoadFile), ChooseFile(chosen.path));
        EXPECT_EQ(logText(), chosen.lines);
        EXPECT_EQ(tool->selectedFilePath, chosen.path);
        EXPECT_EQ(tool->imageLength, chosen.imageLength);
        EXPECT_TRUE(
            std::equal(image.begin(), image.begin() + chosen.imageLength, tool->imageBuffer));
    }
}

// What the user picks after a good image may be no file at all, or fail while it is read (a
// failing disk, a share gone, a stick pulled): Program Flash still programs the good image alone.
TEST_F(CommandTest, AFileThatCannotBeReadWholeLeavesTheEarlierImageToBeProgrammed) {
    startTool();
    const std::vector<std::uint8_t> earlier = imageOfSize(70000);
    std::vector<std::uint8_t> later = imageOfSize(2 << 20);
    std::reverse(later.begin(), later.end());
    const wxString earlierPath = writeFile("earlier.bin", earlier);
    const wxString laterPath = writeFile("later.bin", later);
    const std::filesystem::path fifo = folder / "pipe";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    wxTEST_DIALOG(click(tool->WxBtnLoadFile), ChooseFile(earlierPath));
    ASSERT_EQ(tool->imageLength, earlier.size());

    const auto start = std::chrono::steady_clock::now();
    tool->clearLog();
    wxTEST_DIALOG(click(tool->WxBtnLoadFile), ChooseFile(wxString(fifo.string())));
    EXPECT_EQ(logText(), "File selected \"pipe\"\nUnable to open the selected file...\n");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    for (std::size_t failAfter : {std::size_t{0}, std::size_t{1} << 20}) {
        SCOPED_TRACE(failAfter);
        tool->clearLog();
        ASSERT_TRUE(read_faults::arm(laterPath.ToStdString(), {failAfter, EIO}));
        wxTEST_DIALOG(click(tool->WxBtnLoadFile), ChooseFile(laterPath));
        read_faults::disarm();
        EXPECT_EQ(logText(), "File selected \"later.bin\"\nUnable to read the selected file...\n");
        EXPECT_EQ(tool->imageLength, earlier.size());
    }

    tool->clearLog();
    click(tool->WxBtnDownloadConfig);
    EXPECT_TRUE(logText().EndsWith("Verifying image...\nProgramming completed...\n")) << logText();
    // The earlier image, and the erased flash where the later file's bytes would have gone.
    std::vector<std::uint8_t> expected = earlier;
    expected.resize(later.size(), 0xFF);
    EXPECT_TRUE(flash(later.size()) == expected);
}

TEST_F(CommandTest, CancellingTheFileDialogKeepsPathImageAndLog) {
    startTool();
    const wxString path = writeFile("image.bin", imageOfSize(3000));
    const wxString other = writeFile("other.bin", {1, 2});
    wxTEST_DIALOG(click(tool->WxBtnLoadFile), ChooseFile(path));
    const wxString logBefore = logText();

    wxTEST_DIALOG(click(tool->WxBtnLoadFile), ChooseFile(other, wxID_CANCEL));
    EXPECT_EQ(logText(), logBefore);
    EXPECT_EQ(tool->selectedFilePath, path);
    EXPECT_EQ(tool->imageLength, 3000u);
}

struct ProgramCase {
    const char* name;
    std::vector<const char*> devices;
    int flashPosition;
    int selected;
    const char* itemText;
};

class ProgramFlashTest : public CommandTest, public testing::WithParamInterface<ProgramCase> {};

// The entry is the item's position; the item text's last digit would name D2XX position 2 (no
// channel of the table) when a foreign device comes first.
const ProgramCase programCases[] = {
    {"ModuleAloneEntry0", {CHANNEL_A, CHANNEL_B}, 0, 0, "Tavik Kintex 7 FPGA Module A 0"},
    {"ModuleAloneEntry1", {CHANNEL_A, CHANNEL_B}, 1, 1, "Tavik Kintex 7 FPGA Module B 1"},
    {"ForeignDeviceFirstEntry0",
     {FOREIGN_DEVICE, CHANNEL_A, CHANNEL_B},
     1,
     0,
     "Tavik Kintex 7 FPGA Module A 1"},
    {"ForeignDeviceFirstEntry1",
     {FOREIGN_DEVICE, CHANNEL_A, CHANNEL_B},
     2,
     1,
     "Tavik Kintex 7 FPGA Module B 2"},
};

TEST_P(ProgramFlashTest, ProgramsTheSelectedChannelsFlashAndSelectsItAgain) {
    const ProgramCase& run = GetParam();
    attach(run.devices, run.flashPosition);
    startTool();
    const std::vector<std::uint8_t> image = imageOfSize(70000); // two sectors, a partial page
    loadImage(image);
    tool->WxComboSelectDev->SetSelection(run.selected);

    click(tool->WxBtnDownloadConfig);
    EXPECT_EQ(flash(image.size()), image);
    EXPECT_EQ(logAfterBanner(), wxString(run.itemText) +
                                    "\nErasing flash sectors...\nProgramming flash...\n"
                                    "Verifying image...\nProgramming completed...\n");
    EXPECT_EQ(deviceItems().size(), 2u);
    EXPECT_EQ(tool->WxComboSelectDev->GetSelection(), run.selected);
    EXPECT_EQ(tool->WxGaugeProgress->GetRange(), 70000);
    EXPECT_TRUE(tool->WxBtnDownloadConfig->IsEnabled());
    if (run.flashPosition == 0) {
        const wxImage picture = saveScreenshot(*tool, "dialog-after-run.png",
                                               gaugeDrawnAt(*tool->WxGaugeProgress, 1.0));
        ASSERT_TRUE(picture.IsOk());
        EXPECT_NEAR(drawnGaugeFill(picture, *tool->WxGaugeProgress), 1.0, 0.02);
    }
}

INSTANTIATE_TEST_SUITE_P(Entries, ProgramFlashTest, testing::ValuesIn(programCases),
                         [](const testing::TestParamInfo<ProgramCase>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(CommandTest, ProgramFlashWithoutAnImageRunsEveryStepAndSaysSo) {
    startTool();
    const std::vector<std::uint8_t> before = {0xA5, 0x5A, 0x00, 0xFF};
    sim->ftsim_flash_poke(0, before.data(), before.size());
    click(tool->WxBtnDownloadConfig);
    EXPECT_EQ(logAfterBanner(), "Tavik Kintex 7 FPGA Module A 0\nErasing flash sectors...\n"
                                "Programming flash...\nBit file not loaded ?\n");
    EXPECT_EQ(flash(before.size()), before);
    EXPECT_EQ(tool->WxComboSelectDev->GetSelection(), 0);
}

TEST_F(CommandTest, ProgramFlashWithAnEmptyListSetsNothingUp) {
    attach({}, -1);
    startTool();
    loadImage(imageOfSize(100));
    const std::uint64_t callsBefore = libraryCalls();
    click(tool->WxBtnDownloadConfig);
    EXPECT_EQ(logAfterBanner(), "No device found\n\n");
    EXPECT_EQ(libraryCalls(), callsBefore);
}

TEST_F(CommandTest, ProgramFlashRefusesAnImageBeyondTheFlashBeforeTouchingIt) {
    startTool();
    const std::vector<std::uint8_t> before = {1, 2, 3, 4};
    sim->ftsim_flash_poke(0, before.data(), before.size());
    loadImage(std::vector<std::uint8_t>(16777217, 0x3C));
    const std::uint64_t callsBefore = libraryCalls();
    click(tool->WxBtnDownloadConfig);
    EXPECT_EQ(logAfterBanner(), "Image larger than the flash's 16 MiB, nothing programmed...\n");
    EXPECT_EQ(libraryCalls(), callsBefore);
    EXPECT_EQ(flash(before.size()), before);
    EXPECT_EQ(tool->WxComboSelectDev->GetSelection(), 0);
}

// Counts the modal dialogs that would be shown and answers each with Cancel, so that none blocks.
struct ModalDialogCounter : wxModalDialogHook {
    int shown = 0;
    ModalDialogCounter() { Register(); }
    ~ModalDialogCounter() override { Unregister(); }
    int Enter(wxDialog*) override {
        ++shown;
        return wxID_CANCEL;
    }
    void Exit(wxDialog*) override {}
};

TEST_F(CommandTest, ClicksAndACloseDuringARunWaitForItsEnd) {
    startTool();
    const std::vector<std::uint8_t> image = imageOfSize(70000);
    loadImage(image);
    ModalDialogCounter modalDialogs;
    bool buttonsDisabledInRun = false;
    // The dialog's own part is gone when its destroy event comes; its controls are not yet.
    wxString logAtDestruction;
    const wxWindow* const dialogWindow = tool;
    const wxTextCtrl* const log = tool->wxEditLog;
    tool->Bind(wxEVT_DESTROY, [&](wxWindowDestroyEvent& event) {
        if (event.GetEventObject() == dialogWindow)
            logAtDestruction = log->GetValue();
        event.Skip();
    });
    // Queued behind the click, so dispatched by the run's first yield.
    wxTheApp->CallAfter([&] {
        wxCommandEvent program(wxEVT_BUTTON, tool->WxBtnDownloadConfig->GetId());
        tool->WxBtnDownloadConfig->Command(program);
    });
    wxTheApp->CallAfter([&] {
        buttonsDisabledInRun = tool->isCommandRunning() && !tool->WxBtnScan->IsEnabled() &&
                               !tool->WxBtnLoadFile->IsEnabled() &&
                               !tool->WxBtnDownloadConfig->IsEnabled();
        for (wxButton* button : {tool->WxBtnScan, tool->WxBtnLoadFile, tool->WxBtnDownloadConfig}) {
            wxCommandEvent clicked(wxEVT_BUTTON, button->GetId());
            button->Command(clicked);
        }
        requestClose(*tool);
    });
    EXPECT_TRUE(runMainLoop());
    EXPECT_TRUE(buttonsDisabledInRun);
    EXPECT_EQ(modalDialogs.shown, 0);
    EXPECT_FALSE(window);
    EXPECT_EQ(logAtDestruction, BANNER +
                                    "Tavik Kintex 7 FPGA Module A 0\nErasing flash sectors...\n"
                                    "Programming flash...\nVerifying image...\n"
                                    "Programming completed...\n");
    EXPECT_EQ(flash(image.size()), image);
}

// Every library call of a whole Program Flash run fails in turn, the module is unplugged at each
// point, and each write and read moves one byte too few: the run always ends, never claims
// success the flash does not hold, and no byte meant as data reaches the MPSSE as a command.
class FaultSweep : public CommandTest {
  protected:
    void SetUp() override {
        CommandTest::SetUp();
        startTool();
        image = imageOfSize(300); // one sector, a full page and a partial one
        loadImage(image);
        tool->chipSelectPulseTime = std::chrono::milliseconds(0);
        // Waits that sleep would take the flash's own time, an erase's 700 ms each run. A caller
        // that spins sees the flash's time pass only through its own calls, though, so how much
        // wall time the erase takes to poll through depends on the build and the machine's load:
        // the busy polls keep the tool's own bounds, far above the flash's times.
        tool->readDataPollPause = std::chrono::microseconds(0);
        ownAnswerBound = tool->readDataTimeLimit;
    }

    // Answers a fault keeps away are given up on soon in a disturbed run; the undisturbed run
    // keeps the tool's own bound, so that a preempted poll cannot fail it.
    static constexpr std::chrono::milliseconds disturbedAnswerBound{50};
    // No disturbed run waits for ever; slow and preempted runs stay far below this.
    static constexpr std::chrono::seconds disturbedRunBound{20};

    // The numbers (from 1 since the module was fresh) of a run's first call, write and read.
    struct RunStart {
        std::uint64_t call, write, read;
    };

    // A fresh module, listed again (an earlier case may have left the list empty).
    RunStart freshModule() {
        sim->ftsim_reset();
        click(tool->WxBtnScan);
        ftsim_stats stats{};
        sim->ftsim_get_stats(&stats);
        return {stats.calls + 1, stats.usb_writes + 1, stats.usb_reads + 1};
    }

    // The trace line of each library call of an undisturbed run, in order; none, and the run's
    // log as the failure, when that run did not complete.
    std::vector<std::string> traceOfARun() {
        freshModule();
        tool->readDataTimeLimit = ownAnswerBound;
        sim->ftsim_set_trace(1);
        click(tool->WxBtnDownloadConfig);
        sim->ftsim_set_trace(0);
        if (!logText().EndsWith("Programming completed...\n")) {
            ADD_FAILURE() << "the undisturbed run did not complete, nothing to sweep:\n"
                          << logText();
            return {};
        }
        std::vector<std::string> trace;
        for (std::size_t i = 0; i < sim->ftsim_trace_length(); ++i)
            trace.push_back(sim->ftsim_trace_line(i));
        return trace;
    }

    // Runs Program Flash with `arm` given where the run starts.
    void runWith(const std::function<void(const RunStart&)>& arm) {
        arm(freshModule());
        tool->clearLog();
        tool->readDataTimeLimit = disturbedAnswerBound;
        const auto start = std::chrono::steady_clock::now();
        click(tool->WxBtnDownloadConfig);
        EXPECT_LT(std::chrono::steady_clock::now() - start, disturbedRunBound) << logText();
        if (logText().Contains("Programming completed...")) {
            EXPECT_EQ(flash(image.size()), image) << logText();
            ++completed;
        }
        expectNoDataTakenForCommands();
        ++cases;
    }

    // Image bytes taken for commands show as opcodes the MPSSE does not know, or as pin levels
    // the tool never drives: it drives chip select and ADBUS7 either way, the rest as set up.
    void expectNoDataTakenForCommands() {
        ftsim_stats stats{};
        sim->ftsim_get_stats(&stats);
        EXPECT_EQ(stats.bad_commands, 0u) << logText();
        for (int position : {0, 1})
            for (std::size_t i = 0; i < sim->ftsim_pin_command_count(position); ++i) {
                ftsim_pin_command pins{};
                ASSERT_EQ(sim->ftsim_pin_command_at(position, i, &pins), 0);
                EXPECT_EQ(pins.opcode, 0x80);
                EXPECT_EQ(pins.value & 0x77, 0x72) << std::hex << int{pins.value};
                EXPECT_EQ(pins.direction, 0x8B) << std::hex << int{pins.direction};
            }
    }

    std::vector<std::uint8_t> image;
    std::chrono::milliseconds ownAnswerBound{};
    int cases = 0;
    int completed = 0;
};

std::string entryPointOf(const std::string& traceLine) {
    return traceLine.substr(0, traceLine.find('('));
}

// The byte count of a traced FT_Write or FT_Read: "FT_Write(h1, 3) = 0 [80 f2 8b]".
std::uint32_t countOf(const std::string& traceLine) {
    return static_cast<std::uint32_t>(std::stoul(traceLine.substr(traceLine.find(", ") + 2)));
}

// The calls worth a case of their own: every call, except that in a long repetition (the status
// polls of an erase, the queue polls of a read) a call whose 16 predecessors and itself repeat a
// stretch seen twice already is taken only every 64th time.
std::vector<std::size_t> callsWorthACase(const std::vector<std::string>& trace) {
    std::map<std::string, int> seen;
    std::vector<std::size_t> chosen;
    for (std::size_t i = 0; i < trace.size(); ++i) {
        std::string context;
        for (std::size_t j = i >= 16 ? i - 16 : 0; j <= i; ++j)
            context += entryPointOf(trace[j]) + ";";
        const int occurrence = ++seen[context];
        if (occurrence <= 2 || occurrence % 64 == 0)
            chosen.push_back(i);
    }
    return sweptInThisBuild(chosen);
}

TEST_F(FaultSweep, NoFailedCallOrUnpluggingEndsInAFalseSuccess) {
    const std::vector<std::string> trace = traceOfARun();
    ASSERT_FALSE(trace.empty());
    const std::vector<std::size_t> chosen = callsWorthACase(trace);
    for (std::size_t i = 0; i < chosen.size() && !HasFailure(); ++i)
        runWith([&](const RunStart& run) { sim->ftsim_fail_call_number(run.call + chosen[i], 4); });
    for (std::size_t i = 0; i < chosen.size() && !HasFailure(); ++i)
        runWith([&](const RunStart& run) { sim->ftsim_vanish_from_call(run.call + chosen[i]); });
    std::printf("%zu calls in a run, %zu of them disturbed: %d runs, %d of them still completed\n",
                trace.size(), chosen.size(), cases, completed);
}

TEST_F(FaultSweep, NoShortWriteOrReadEndsInAFalseSuccessOrSendsDataAsCommands) {
    const std::vector<std::string> trace = traceOfARun();
    ASSERT_FALSE(trace.empty());
    std::uint64_t writes = 0;
    std::uint64_t reads = 0;
    std::size_t next = 0;
    const std::vector<std::size_t> chosen = callsWorthACase(trace);
    for (std::size_t i = 0; i < trace.size() && !HasFailure(); ++i) {
        const std::string entryPoint = entryPointOf(trace[i]);
        const bool isWrite = entryPoint == "FT_Write";
        const bool isRead = entryPoint == "FT_Read";
        writes += isWrite;
        reads += isRead;
        const bool isChosen = next < chosen.size() && chosen[next] == i;
        next += isChosen;
        if (!isChosen || !(isWrite || isRead) || countOf(trace[i]) == 0)
            continue;
        const std::uint32_t oneTooFew = countOf(trace[i]) - 1;
        runWith([&](const RunStart& run) {
            if (isWrite)
                sim->ftsim_short_write(run.write + writes - 1, oneTooFew);
            else
                sim->ftsim_short_read(run.read + reads - 1, oneTooFew);
        });
    }
    std::printf("%zu calls in a run, %llu writes and %llu reads: %d runs with one short, %d of "
                "them still completed\n",
                trace.size(), static_cast<unsigned long long>(writes),
                static_cast<unsigned long long>(reads), cases, completed);
}

// The binding found no library: its own line and "Initialization failed", and no device work.
using NoLibrary = ToolTest;

TEST_F(NoLibrary, StartUpReportsTheFailureAndTheCommandsDoNoDeviceWork) {
    startTool();
    const wxString startUp =
        BANNER + "Error : Unable to load libftd2xx.so..\nInitialization failed\n";
    EXPECT_EQ(logText(), startUp);
    EXPECT_TRUE(deviceItems().empty());

    click(tool->WxBtnScan);
    const wxString refused = "D2XX library not available, no device access...\n";
    EXPECT_EQ(logText(), startUp + refused);
    click(tool->WxBtnDownloadConfig);
    EXPECT_EQ(logText(), startUp + refused + "No device found\n\n");
    EXPECT_TRUE(deviceItems().empty());
}

} // namespace
