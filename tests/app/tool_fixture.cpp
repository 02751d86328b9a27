#include "tool_fixture.h"

#include "morvatflashconfigDlgApp.h"

#include <dlfcn.h>
#include <wx/dcmemory.h>
#include <wx/dcscreen.h>
#include <wx/evtloop.h>
#include <wx/filename.h>
#include <wx/timer.h>

void runInEventLoop(const std::function<void()>& action) {
    wxGUIEventLoop loop;
    wxTheApp->CallAfter([&] {
        action();
        loop.Exit();
    });
    loop.Run();
}

bool runMainLoop(int limitMs) {
    bool stopped = false;
    wxTimer limit;
    limit.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
        stopped = true;
        wxTheApp->ExitMainLoop();
    });
    limit.StartOnce(limitMs);
    wxTheApp->MainLoop();
    return !stopped;
}

void requestClose(wxWindow& window) {
    // GTK's own close request, which sends the delete event a close box would, on its next idle
    // pass; its headers are not installed, the library is loaded by the toolkit.
    using CloseFunction = void (*)(void*);
    static const auto gtkWindowClose =
        reinterpret_cast<CloseFunction>(dlsym(RTLD_DEFAULT, "gtk_window_close"));
    ASSERT_NE(gtkWindowClose, nullptr);
    gtkWindowClose(window.GetHandle());
}

wxImage saveScreenshot(wxWindow& window, const wxString& fileName) {
    window.Raise();
    window.Update();
    for (int pass = 0; pass < 20; ++pass) {
        runInEventLoop([] { wxTheApp->Yield(false); });
        wxMilliSleep(10);
    }
    const wxRect area = window.GetScreenRect();
    wxBitmap picture(area.GetSize());
    {
        wxScreenDC screen;
        wxMemoryDC memory(picture);
        memory.Blit(0, 0, area.width, area.height, &screen, area.x, area.y);
    }
    wxString folder;
    if (!wxGetEnv("SCREENSHOT_DIR", &folder))
        folder = ".";
    const wxImage image = picture.ConvertToImage();
    if (!image.SaveFile(wxFileName(folder, fileName).GetFullPath(), wxBITMAP_TYPE_PNG))
        return wxImage();
    return image;
}

void ToolTest::TearDown() {
    if (window)
        window->Destroy();
    wxTheApp->ProcessIdle();
}

morvatflashconfigDlg& ToolTest::startTool() {
    wxGetApp().OnInit();
    tool = dynamic_cast<morvatflashconfigDlg*>(wxGetApp().GetTopWindow());
    window = tool;
    return *tool;
}

void ToolTest::click(wxButton* button) {
    runInEventLoop([button] {
        wxCommandEvent event(wxEVT_BUTTON, button->GetId());
        event.SetEventObject(button);
        button->Command(event);
    });
}

std::vector<wxString> ToolTest::deviceItems() const {
    std::vector<wxString> items;
    for (unsigned i = 0; i < tool->WxComboSelectDev->GetCount(); ++i)
        items.push_back(tool->WxComboSelectDev->GetString(i));
    return items;
}
