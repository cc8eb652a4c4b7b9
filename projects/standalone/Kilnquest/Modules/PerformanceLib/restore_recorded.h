// The uninstall command's clean-up, apart from the records module so that the records
// know no optimisation: each optimisation reads and writes its records, and this puts
// every kind back through the optimisation that wrote it.
#pragma once

// Every recorded optimisation (the user's power scheme, the closed programs, the visual
// effects, the services and the tasks, in that order) is restored as a start of the
// service after a crash would restore it, and the pass record goes.
void RestoreRecordedOptimizations();
