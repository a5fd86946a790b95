#pragma once

// The console lister's main routine: for each path, "Imports for PATH:" and its entries on
// standard output, or "GetImportList() failed" on standard error. Status 1 after the usage
// line, 2 when standard output could not be written or memory ran out, 0 otherwise.
int RunConsoleLister(int argc, char** argv);
