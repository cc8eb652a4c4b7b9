// kqfaulthelper <pid>: started by a process of the machine that handles a fault, with its
// end of a socket pair as descriptor 3. It writes the dumps the process asks for from
// outside it, records its exit code, and ends it when its fault path does not finish in
// time (platform/win32/src/fault_path.h).
#include "fault_path.h"

// A console of the machine, as its tools are: it runs as the system.
extern "C" __attribute__((visibility("default"))) const int kq_process_console = 1;

int main(int argc, char** argv) { return kq::win32::fault_path::helper_main(argc, argv); }
