// Does nothing: the tests read its version resource through the resource functions.
extern "C" __attribute__((visibility("default"))) int kq_versioned_module_answer() { return 42; }
