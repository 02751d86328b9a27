#include "tool_fixture.h"

#include "morvatflashconfigDlgApp.h"
#include "simulation.h"

#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <wx/evtloop.h>
#include <wx/filename.h>
#include <wx/timer.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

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

namespace {

// One colour of a true-colour X pixel, scaled to 8 bits.
unsigned char channel(unsigned long pixel, unsigned long mask) {
    int shift = 0;
    while (mask != 0 && (mask & 1) == 0) {
        mask >>= 1;
        ++shift;
    }
    return static_cast<unsigned char>(((pixel >> shift) & mask) * 255 / (mask == 0 ? 1 : mask));
}

// GTK draws from its frame clock, which only an event loop left waiting for it drives.
void letItPaint(int milliseconds) {
    wxGUIEventLoop loop;
    wxTimer painted;
    painted.Bind(wxEVT_TIMER, [&](wxTimerEvent&) { loop.Exit(); });
    painted.StartOnce(milliseconds);
    loop.Run();
}

// Read from the X server itself: the toolkit's screen DC hands back its first capture again.
wxImage captureScreen(const wxRect& area) {
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr)
        return wxImage();
    XImage* shot = XGetImage(display, DefaultRootWindow(display), area.x, area.y,
                             static_cast<unsigned>(area.width), static_cast<unsigned>(area.height),
                             AllPlanes, ZPixmap);
    wxImage image;
    if (shot != nullptr) {
        image.Create(area.GetSize());
        for (int y = 0; y < area.height; ++y)
            for (int x = 0; x < area.width; ++x) {
                const unsigned long pixel = XGetPixel(shot, x, y);
                image.SetRGB(x, y, channel(pixel, shot->red_mask), channel(pixel, shot->green_mask),
                             channel(pixel, shot->blue_mask));
            }
        XDestroyImage(shot);
    }
    XCloseDisplay(display);
    return image;
}

} // namespace

wxImage saveScreenshot(wxWindow& window, const wxString& fileName,
                       const std::function<bool(const wxImage&)>& drawn) {
    window.Raise();
    letItPaint(300);
    wxImage image = captureScreen(window.GetScreenRect());
    // A busy machine can keep the toolkit from drawing for far longer than usual.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (image.IsOk() && drawn && !drawn(image) && std::chrono::steady_clock::now() < giveUp) {
        letItPaint(100);
        image = captureScreen(window.GetScreenRect());
    }
    if (!image.IsOk())
        return wxImage();
    wxString folder;
    if (!wxGetEnv("SCREENSHOT_DIR", &folder))
        folder = ".";
    if (!image.SaveFile(wxFileName(folder, fileName).GetFullPath(), wxBITMAP_TYPE_PNG))
        return wxImage();
    return image;
}

double drawnGaugeFill(const wxImage& dialogPicture, const wxWindow& gauge) {
    // The theme draws the filled part as a thin blue bar across the gauge's middle rows.
    const wxRect area = gauge.GetRect();
    int widest = 0;
    for (int y = area.GetTop(); y <= area.GetBottom(); ++y) {
        int filled = 0;
        for (int x = area.GetLeft(); x <= area.GetRight(); ++x)
            if (dialogPicture.GetBlue(x, y) > 150 && dialogPicture.GetRed(x, y) < 120)
                ++filled;
        widest = std::max(widest, filled);
    }
    return static_cast<double>(widest) / area.width;
}

std::function<bool(const wxImage&)> gaugeDrawnAt(const wxWindow& gauge, double fill) {
    return [&gauge, fill](const wxImage& dialogPicture) {
        return std::abs(drawnGaugeFill(dialogPicture, gauge) - fill) <= 0.02;
    };
}

void ToolTest::SetUp() {
    if (const Simulation* sim = simulation())
        sim->ftsim_reset();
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
