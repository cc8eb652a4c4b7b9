// The program the test programs' precompiled header is built with; never run.
int main() { return 0; }
