// A Microsoft-ABI program that imports the log sink's three functions
// through logsink.lib: it runs only when the loader finds each of them in
// logsink.dll under the name the import library asked for. It calls the
// two writers with nothing to write, so it leaves no file behind, and
// answers 0 through ExitProcess.
#include "logsink.h"

extern "C" __declspec(dllimport) void __stdcall ExitProcess(unsigned int code);

extern "C" void __cdecl mainCRTStartup() {
    _LogPrintOne(nullptr, nullptr, 0);
    _LogPrint(nullptr, nullptr);
    // Imported, not called: it would open a log file. LOGSINK_CDECL, as the
    // function is, for the build of this caller whose default is stdcall.
    void(LOGSINK_CDECL* volatile open_log)(const char*) = &_InitLogFile;
    ExitProcess(open_log != nullptr ? 0 : 1);
}
