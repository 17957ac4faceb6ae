// A library of the host program; the test plug-in uses its function without linking it, as
// the system's plug-ins use the foundation library of the task manager.
extern "C" __attribute__((visibility("default"))) int bt_test_host_function() {
  return 42;
}
