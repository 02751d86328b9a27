/*
 * Generates the entry point that starts morvatflashconfigDlgApp under wxWidgets.
 */
#include "morvatflashconfigDlgApp.h"

wxIMPLEMENT_APP(morvatflashconfigDlgApp);
