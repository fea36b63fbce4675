// Which edition of the host product is installed: the full product
// ("Folinar") or the free viewer ("Parvue"). The synchronizer keeps its
// channels below the edition's folder (ChannelNames.h).
//
// The machine's installer values live under HKEY_LOCAL_MACHINE
// "SOFTWARE\Brevant\Brevant Folinar\ZD\Installer" (bIsSingleClientApp,
// bIsSCFolinAppInstalled, both DWORD), the install folders in the default
// values of "Software\Brevant\Folinar Parvue\ZD\InstallPath" and
// "Software\Brevant\Brevant Folinar\ZD\InstallPath". Missing or mistyped
// values are never errors: they only lead on to the next rule. Every call is
// safe from any thread.
#ifndef NIMBREL_SYNCHRONIZER_NAMES_INSTALLEDEDITION_H_
#define NIMBREL_SYNCHRONIZER_NAMES_INSTALLEDEDITION_H_

#include <cstdint>

#include "runtime/base/KQString.h"

// "Folinar" or "Parvue" for the program that started this process,
// decided once (DecideInstalledEdition of its folder) and kept for the
// process's life.
KQString DetectInstalledEdition();

// The rules behind DetectInstalledEdition for a program in
// `executableFolder`, uncached: "Parvue" when the folder lies under the
// viewer's install folder, else "Folinar" when it lies under the full
// product's (both compared without regard to ASCII case, "\" and "/" alike;
// an empty value never matches); else, when the process runs under App-V
// (one of its subsystem libraries is loaded), "Folinar" if "Folinar.exe"
// lies in the folder; else "Parvue".
KQString DecideInstalledEdition(const KQString& executableFolder);

// Reads the installer values on first use, or again when `force` is not 0;
// a forced read refreshes only bIsSCFolinAppInstalled (and only for a
// single-client installation), as the installer never changes the other.
void ReadInstallerFlags(uint8_t force);
// bIsSingleClientApp != 0.
bool IsSingleClientApp();
// bIsSingleClientApp != 0 and bIsSCFolinAppInstalled == 0.
bool IsSingleClientWithoutFullApp();

namespace nimbrel::testing {
// Forgets the cached edition and installer values.
void ResetInstalledEditionCaches();
}  // namespace nimbrel::testing

#endif  // NIMBREL_SYNCHRONIZER_NAMES_INSTALLEDEDITION_H_
