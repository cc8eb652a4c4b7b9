// The trivial child of the process benchmark: a program of the machine that does nothing.
#include <windows.h>

int main() { return 0; }
