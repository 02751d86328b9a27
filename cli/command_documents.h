// The manual page's sections and the bash completion, made from the command line's table.
#pragma once

#include <string>

// The page with each placeholder line (.\" commands, .\" options, .\" exit statuses,
// .\" examples) replaced by its section's roff; a placeholder missing from the page is an error,
// given in missing.
std::string manualPage(const std::string& page, std::string& missing);

// A bash script that completes tavikflash's commands, the options that go with the command
// typed, and the values the shell can know (choices, files, folders).
std::string bashCompletion();
