// The service program's own commands, answered by the programs that stand in for it here
// (the test program, the service probe, the benchmark), as the service's main answers
// them: "/visualEffects <flag> <mask>" switches (or, with "/q", reads) the calling user's
// effects and exits with the helper's mask; "/uninstall" restores what the optimisations
// changed.
#pragma once

// True when the process's command line is one of the commands; *exitCode is then the
// process's exit code.
bool RunServiceCommand(int* exitCode);
