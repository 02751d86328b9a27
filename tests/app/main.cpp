// Starts wxWidgets with the tool's own application class, without running its start-up: each
// test starts the tool itself, in a real window.
#include "morvatflashconfigDlgApp.h"

#include <gtest/gtest.h>
#include <wx/image.h>
#include <wx/init.h>

wxIMPLEMENT_APP_NO_MAIN(morvatflashconfigDlgApp);

namespace {

// A toolkit assertion (a recursive yield, an invalid index) is a fault of the code under test.
void failOnAssert(const wxString& file, int line, const wxString& function,
                  const wxString& condition, const wxString& message) {
    ADD_FAILURE_AT(file.utf8_str(), line) << "wx assertion in " << function.utf8_str() << ": "
                                          << condition.utf8_str() << " " << message.utf8_str();
}

} // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    wxSetAssertHandler(failOnAssert);
    if (!wxEntryStart(argc, argv))
        return 2;
    // The tool runs its main loop through OnRun, which turns this on; the tests run it directly.
    wxTheApp->SetExitOnFrameDelete(true);
    wxImage::AddHandler(new wxPNGHandler);
    const int result = RUN_ALL_TESTS();
    wxEntryCleanup();
    return result;
}
