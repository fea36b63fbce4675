// A dependency of the probe library: its symbols are reachable through the
// probe's handle by dlsym, but are not the probe's exports.
extern "C" int OnlyInDependency() { return 7; }
extern "C" int DependencyHelper() { return 3; }
