// Text from a peer (the service, the identity library) or from the file
// system, made safe for a terminal before the host program prints it.
#ifndef NIMBREL_STANDINS_HOST_TERMINALTEXT_H_
#define NIMBREL_STANDINS_HOST_TERMINALTEXT_H_

#include <string>
#include <string_view>

// `text` with every control character escaped: C0 controls and DEL as
// "\xNN", C1 controls (U+0080 to U+009F) as "\uNNNN", and bytes that are not
// UTF-8 as "\xNN". So no escape or OSC sequence, line end or carriage return
// reaches the terminal; other characters stay as they are.
std::string Printable(std::string_view text);

#endif  // NIMBREL_STANDINS_HOST_TERMINALTEXT_H_
