#include "morvatflashconfigDlgApp.h"

#include "morvatflashconfigDlg.h"

morvatflashconfigDlgApp::~morvatflashconfigDlgApp() {}

bool morvatflashconfigDlgApp::OnInit() {
    // The base start-up is skipped on purpose: the tool takes no command-line arguments.
    morvatflashconfigDlg* dialog =
        new morvatflashconfigDlg(nullptr, 1, "Tavik Flash Config Tool V2", wxDefaultPosition,
                                 wxDefaultSize, morvatflashconfigDlg::DIALOG_STYLE);
    SetTopWindow(dialog);
    dialog->Show(true);
    return true;
}

int morvatflashconfigDlgApp::OnExit() {
    return 0;
}
