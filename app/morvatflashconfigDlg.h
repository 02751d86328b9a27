// The tool's one window: a modeless dialog that is also the flash configuration engine, so the
// engine's UI callbacks land directly on the dialog's log, device list and gauge.
#pragma once

#include "morvatConfig.h"

#include <wx/button.h>
#include <wx/combobox.h>
#include <wx/dialog.h>
#include <wx/filedlg.h>
#include <wx/gauge.h>
#include <wx/textctrl.h>

#include <functional>

class morvatflashconfigDlg : public wxDialog, public morvatConfig {
  public:
    enum {
        ID_WXBTNSCAN = 1002,
        ID_WXEDITLOG = 1003,
        ID_WXGAUGEPROGRESS = 1004,
        ID_WXCOMBOSELECTDEV = 1005,
        ID_WXBTNLOADFILE = 1006,
        ID_WXBTNDOWNLOADCONFIG = 1007,
    };
    static constexpr long DIALOG_STYLE =
        wxCAPTION | wxCLOSE_BOX | wxSYSTEM_MENU | wxMINIMIZE_BOX | wxDIALOG_NO_PARENT;

    morvatflashconfigDlg(wxWindow* parent, wxWindowID id = 1,
                         const wxString& title = "Tavik Flash Config Tool V2",
                         const wxPoint& position = wxDefaultPosition,
                         const wxSize& size = wxDefaultSize, long style = DIALOG_STYLE);
    virtual ~morvatflashconfigDlg();

    void printLog(const wxString& message) override;
    void clearLog() override;
    void addDevice(const wxString& text) override;
    void setProgress(int value) override;
    void setProgressRange(int range) override;
    void processEvents() override;

    // Runs one command with the three buttons disabled. The engine yields inside long commands,
    // so a click or a close can arrive meanwhile: a second command is refused, and a close takes
    // effect once the command has returned (destroying the dialog inside the yield would delete
    // it under the running command).
    void runCommand(const std::function<void()>& command);
    bool isCommandRunning() const { return commandRunning; }

    wxFileDialog* WxDlgLoadFile = nullptr;
    wxButton* WxBtnDownloadConfig = nullptr;
    wxButton* WxBtnLoadFile = nullptr;
    wxComboBox* WxComboSelectDev = nullptr;
    wxGauge* WxGaugeProgress = nullptr;
    wxTextCtrl* wxEditLog = nullptr;
    wxButton* WxBtnScan = nullptr;
    wxString selectedFilePath;

  private:
    class CommandRun;

    void CreateControls();

    void OnDialogClose(wxCloseEvent& event);
    void morvatflashconfigDlgInitDialog(wxInitDialogEvent& event);
    void WxBtnDownloadConfigClick(wxCommandEvent& event);
    void WxBtnLoadFileClick(wxCommandEvent& event);
    void WxBtnScanClick(wxCommandEvent& event);

    void scanForDevices();
    void loadBinaryFile();
    void programFlash();
    void programSelectedEntry(int entry);
    void selectDevice(unsigned position);
    void enableCommands(bool enable);

    bool commandRunning = false;
    bool closeRequested = false;

    wxDECLARE_EVENT_TABLE();
};
