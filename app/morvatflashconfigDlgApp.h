// The application object: creates the one dialog at start-up and leaves the rest to it.
#pragma once

#include <wx/app.h>

class morvatflashconfigDlgApp : public wxApp {
  public:
    virtual ~morvatflashconfigDlgApp();
    bool OnInit() override;
    int OnExit() override;
};

wxDECLARE_APP(morvatflashconfigDlgApp);
