/* A DLL beside the test executables, under a name no system folder holds: with the library
   search confined to System32, nothing finds it by name. */
__declspec(dllexport) int zorvek_planted(void) { return 42; }
