#include "morvatflashconfigDlg.h"

#include <wx/app.h>
#include <wx/evtloop.h>
#include <wx/icon.h>
#include <wx/intl.h>

// Marks a command as running and keeps the buttons disabled for the command's whole time.
class morvatflashconfigDlg::CommandRun {
  public:
    explicit CommandRun(morvatflashconfigDlg& dialog) : dialog(dialog) {
        dialog.commandRunning = true;
        dialog.enableCommands(false);
    }
    ~CommandRun() {
        dialog.enableCommands(true);
        dialog.commandRunning = false;
    }
    CommandRun(const CommandRun&) = delete;
    CommandRun& operator=(const CommandRun&) = delete;

  private:
    morvatflashconfigDlg& dialog;
};

morvatflashconfigDlg::morvatflashconfigDlg(wxWindow* parent, wxWindowID id, const wxString& title,
                                           const wxPoint& position, const wxSize& size, long style)
    : wxDialog(parent, id, title, position, size, style) {
    CreateControls();
}

morvatflashconfigDlg::~morvatflashconfigDlg() {
    // The toolkit deletes the file dialog with this window only where it became one of its
    // children: wxGTK takes no hidden window as a dialog's parent (this one is hidden while its
    // controls are made), and wxMSW keeps the parent without adding the file dialog to it.
    if (GetChildren().Find(WxDlgLoadFile) == nullptr)
        delete WxDlgLoadFile;
}

void morvatflashconfigDlg::CreateControls() {
    // Empty texts skip the translation lookup, which would give a loaded catalogue's header.
    WxDlgLoadFile = new wxFileDialog(this, _("Please select a file"), wxEmptyString, wxEmptyString,
                                     _("Binary Files (*.bin)|*.bin|All Files (*.*)|*.*"), wxFD_OPEN,
                                     wxDefaultPosition, wxDefaultSize, _("filedlg"));
    // wxGTK names every file dialog itself.
    WxDlgLoadFile->SetName(_("filedlg"));
    WxBtnDownloadConfig =
        new wxButton(this, ID_WXBTNDOWNLOADCONFIG, _("Program Flash"), wxPoint(225, 208),
                     wxSize(196, 29), 0, wxDefaultValidator, _("WxBtnDownloadConfig"));
    WxBtnLoadFile = new wxButton(this, ID_WXBTNLOADFILE, _("Load Binary File"), wxPoint(10, 208),
                                 wxSize(197, 29), 0, wxDefaultValidator, _("WxBtnLoadFile"));
    WxComboSelectDev = new wxComboBox(this, ID_WXCOMBOSELECTDEV, _("Select Device"),
                                      wxPoint(225, 168), wxSize(196, 23), wxArrayString(),
                                      wxCB_READONLY, wxDefaultValidator, _("WxComboSelectDev"));
    WxGaugeProgress = new wxGauge(this, ID_WXGAUGEPROGRESS, 100, wxPoint(12, 129), wxSize(409, 26),
                                  wxGA_HORIZONTAL, wxDefaultValidator, _("WxGaugeProgress"));
    WxGaugeProgress->SetRange(100);
    WxGaugeProgress->SetValue(0);
    wxEditLog = new wxTextCtrl(this, ID_WXEDITLOG, wxEmptyString, wxPoint(12, 8), wxSize(409, 115),
                               wxTE_READONLY | wxTE_MULTILINE, wxDefaultValidator, _("wxEditLog"));
    wxEditLog->SetFont(
        wxFont(9, wxFONTFAMILY_SWISS, wxFONTSTYLE_NORMAL, wxFONTWEIGHT_BOLD, false, _("Tahoma")));
    WxBtnScan = new wxButton(this, ID_WXBTNSCAN, _("Scan For Devices"), wxPoint(12, 167),
                             wxSize(196, 29), 0, wxDefaultValidator, _("WxBtnScan"));

    SetTitle(_("Tavik Flash Config Tool V2"));
    SetIcon(wxNullIcon);
    SetSize(8, 8, 442, 286);
    Center(wxBOTH);
}

void morvatflashconfigDlg::printLog(const wxString& message) {
    wxEditLog->AppendText(message + "\n");
}

void morvatflashconfigDlg::clearLog() {
    wxEditLog->Clear();
}

void morvatflashconfigDlg::addDevice(const wxString& text) {
    WxComboSelectDev->Append(text);
}

void morvatflashconfigDlg::setProgress(int value) {
    WxGaugeProgress->SetValue(value);
}

void morvatflashconfigDlg::setProgressRange(int range) {
    WxGaugeProgress->SetRange(range);
}

void morvatflashconfigDlg::processEvents() {
    // A yield inside a yield would run further handlers inside the one that yields; the outer
    // yield dispatches whatever is pending anyway.
    const wxEventLoopBase* loop = wxEventLoopBase::GetActive();
    if (loop == nullptr || loop->IsYielding())
        return;
    wxTheApp->Yield(false);
}

void morvatflashconfigDlg::runCommand(const std::function<void()>& command) {
    // Once a close is requested the deletion may come at any yield, so no command starts then.
    if (commandRunning || closeRequested)
        return;
    {
        const CommandRun run(*this);
        command();
    }
    if (closeRequested)
        Destroy();
}

void morvatflashconfigDlg::enableCommands(bool enable) {
    for (wxButton* button : {WxBtnScan, WxBtnLoadFile, WxBtnDownloadConfig})
        button->Enable(enable);
}

void morvatflashconfigDlg::OnDialogClose(wxCloseEvent&) {
    closeRequested = true;
    if (!commandRunning)
        Destroy();
}

void morvatflashconfigDlg::morvatflashconfigDlgInitDialog(wxInitDialogEvent&) {
    printLog("TAVIK CONFIGURATION TOOL");
    printLog("www.example.com");
    printLog(" ");
    // FTDI's library unless the environment chooses the open-source backend.
    usbLibrary =
        resolveUsbChoice(usbChoiceFromEnvironment(UsbChoice::D2xx).value_or(UsbChoice::D2xx));
    // Without a bound library there is nothing to scan with; the engine refuses later device
    // work on its own.
    if (LoadD2XX() != 0 || scanDevices() != 0) {
        printLog("Initialization failed");
        return;
    }
    selectDevice(0);
}

void morvatflashconfigDlg::WxBtnDownloadConfigClick(wxCommandEvent&) {
    runCommand([this] { programFlash(); });
}

void morvatflashconfigDlg::WxBtnLoadFileClick(wxCommandEvent&) {
    runCommand([this] { loadBinaryFile(); });
}

void morvatflashconfigDlg::WxBtnScanClick(wxCommandEvent&) {
    runCommand([this] { scanForDevices(); });
}

void morvatflashconfigDlg::scanForDevices() {
    WxComboSelectDev->Clear();
    scanDevices();
    selectDevice(0);
}

void morvatflashconfigDlg::loadBinaryFile() {
    if (WxDlgLoadFile->ShowModal() != wxID_OK)
        return;
    selectedFilePath = WxDlgLoadFile->GetPath();
    printLog("File selected \"" + WxDlgLoadFile->GetFilename() + "\"");
    loadImageFile(selectedFilePath);
}

void morvatflashconfigDlg::programFlash() {
    // Every scan selects its first item, so nothing is selected exactly when the list is empty;
    // there is then no entry 0 to set up either.
    const int position = WxComboSelectDev->GetSelection();
    if (position == wxNOT_FOUND) {
        printLog("No device found\n");
        return;
    }
    if (!imageFitsFlash()) {
        // Beyond the 24-bit addresses the image would wrap onto its own start.
        printLog("Image larger than the flash's 16 MiB, nothing programmed...");
        return;
    }
    setupDevice(0);
    printLog(WxComboSelectDev->GetStringSelection());
    // The item's position is its entry number; its text's last digit names another channel as
    // soon as a foreign device is listed first or a position reaches 10.
    programSelectedEntry(position);
    WxComboSelectDev->Clear();
    scanDevices();
    selectDevice(position);
}

void morvatflashconfigDlg::programSelectedEntry(int entry) {
    setupDevice(entry);
    setAdbus7High();
    pulseChipSelect();
    eraseFlash(imageLength);
    pulseChipSelect();
    programImage();
    pulseChipSelect();
    verifyImage();
    setAdbus7Low();
    CloseDevice();
}

void morvatflashconfigDlg::selectDevice(unsigned position) {
    const unsigned count = WxComboSelectDev->GetCount();
    if (count != 0)
        WxComboSelectDev->SetSelection(position < count ? position : 0);
}

// clang-format off
wxBEGIN_EVENT_TABLE(morvatflashconfigDlg, wxDialog)
    EVT_CLOSE(morvatflashconfigDlg::OnDialogClose)
    EVT_INIT_DIALOG(morvatflashconfigDlg::morvatflashconfigDlgInitDialog)
    EVT_BUTTON(ID_WXBTNDOWNLOADCONFIG, morvatflashconfigDlg::WxBtnDownloadConfigClick)
    EVT_BUTTON(ID_WXBTNLOADFILE, morvatflashconfigDlg::WxBtnLoadFileClick)
    EVT_BUTTON(ID_WXBTNSCAN, morvatflashconfigDlg::WxBtnScanClick)
wxEND_EVENT_TABLE()
