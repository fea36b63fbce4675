// The names of the synchronizer's two pipe channels. They lie below the
// user's LocalAppDataLow folder and the installed edition's folder, so the
// client and the synchronizer compute the same names on their own:
//   <LocalAppDataLow>\Brevant\Folinar\ZD\<edition>\Synchronizer\Commands
//   <LocalAppDataLow>\Brevant\Folinar\ZD\<edition>\Synchronizer\Notification
// The separators after the LocalAppDataLow folder are single backslashes; the
// pipe layer takes the whole text as a pipe's own name (pipe name
// "\\.\pipe\" + channel name) and maps it to its socket.
#ifndef NIMBREL_SYNCHRONIZER_NAMES_CHANNELNAMES_H_
#define NIMBREL_SYNCHRONIZER_NAMES_CHANNELNAMES_H_

#include <cstdint>

#include "platform/com/hresult.h"
#include "runtime/base/KQString.h"

// Channel folder + "Commands" / + "Notification" (Utf16). Both throw as
// GetSynchronizerChannelFolder does.
KQString GetCommandsChannelName();
KQString GetNotificationChannelName();

// The channel folder, ending in "\" (Utf16). The edition is "Parvue" for a
// single-client installation without the full product, else the answer of
// DetectInstalledEdition. Throws KQException "Unable to find user path" when
// the LocalAppDataLow folder cannot be found.
KQString GetSynchronizerChannelFolder();

// The LocalAppDataLow folder through the system's Shell32 library (loaded by
// its full path in the system folder), NUL-ended in `buffer` of `size`
// units. S_OK; E_UNEXPECTED when the system folder is not known;
// E_NOTIMPL when the library or its known-folder call is missing;
// E_INVALIDARG for a null buffer or a path that does not fit with its NUL;
// the known-folder call's own failure.
win::HRESULT GetLocalAppDataLowPath(char16_t* buffer, uint32_t size);

#endif  // NIMBREL_SYNCHRONIZER_NAMES_CHANNELNAMES_H_
