// Nothing but its name matters.
extern "C" __attribute__((visibility("default"))) int AppVProbe() { return 1; }
