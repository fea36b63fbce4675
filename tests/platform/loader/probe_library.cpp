// The library the loader tests load: one export by ordinal, one by name.
extern "C" int DependencyHelper();

extern "C" int Ordinal5() { return 5; }
extern "C" int NamedExport() { return 40 + DependencyHelper(); }
