// Does nothing: the tests read its version resource.
int main() { return 0; }
