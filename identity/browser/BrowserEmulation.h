// The browser-emulation value a WebBrowser host registers for its program,
// from the installed browser's "Version" text. Nothing here writes it: the
// headless browser has no emulation modes.
#ifndef NIMBREL_IDENTITY_BROWSER_BROWSEREMULATION_H_
#define NIMBREL_IDENTITY_BROWSER_BROWSEREMULATION_H_

#include <cstdint>

// The major version, when `version` reads as four "%d." numbers, picks the
// value: 8 gives 8888, 9 gives 9999, anything higher 10001. 0 (nothing to
// write) below 8, for a text that does not parse, or for null.
uint32_t BrowserEmulationValue(const char* version);

#endif  // NIMBREL_IDENTITY_BROWSER_BROWSEREMULATION_H_
