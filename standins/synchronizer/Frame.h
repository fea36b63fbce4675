// The frames of the pipe protocol, as the synchronizer reads and writes
// them. Each field is one record (32-bit little-endian words):
//   magic 0xFFFE00FF, version (0x10000 or 0x11000), for 0x11000 one extra
//   word, sender process id, type, length, and the payload (length bytes,
//   one record even when empty).
// Everything a peer sends is checked: a wrong magic or version, a record of
// the wrong size, a length above the cap, or a field that does not come
// within the field time-out ends the connection.
#ifndef NIMBREL_STANDINS_SYNCHRONIZER_FRAME_H_
#define NIMBREL_STANDINS_SYNCHRONIZER_FRAME_H_

#include <cstdint>
#include <string>

#include "standins/synchronizer/PipeEnd.h"

namespace nimbrel::sync {

constexpr uint32_t kMagic = 0xFFFE00FF;
constexpr uint32_t kVersion10 = 0x10000;
constexpr uint32_t kVersion11 = 0x11000;
constexpr uint32_t kMaxPayload = 1 << 20;

struct Frame {
  uint32_t version = kVersion11;
  uint32_t extra = 0;
  uint32_t sender = 0;
  uint32_t type = 0;
  std::string payload;
};

enum class FrameError { kNone, kIo, kBadMagic, kBadVersion, kTooLong };

struct FrameResult {
  FrameError error = FrameError::kNone;
  Io io = Io::kOk;  // for kIo: what the failing field gave
  const char* field = "";
  std::string Describe() const;
};

// Reads one frame: the magic may take `first_timeout_ms` (kForever for an
// idle peer), every later field `field_timeout_ms`.
FrameResult ReadFrame(PipeEnd& pipe, Frame* frame, int first_timeout_ms, int field_timeout_ms);

// Writes one frame, its records back to back (no other writer between).
Io WriteFrame(PipeEnd& pipe, const Frame& frame, int timeout_ms);

// Frames that break the protocol, for scripted faults:
//   bad_magic     a whole frame under the magic 0xDEADBEEF
//   bad_version   a frame of version 0x12345 (shaped as 0x10000)
//   huge_length   the header of a frame whose length is 0xFFFFFFF0, no payload
//   short_record  the header up to the sender, then a 2-byte type record
//   long_record   the same with an 8-byte type record
//   zero_length   a well-formed frame of length 0
//   mid_frame     the magic and the version only (the caller then closes)
// False for an unknown kind; `*io` says how the writes went.
bool WriteGarbage(PipeEnd& pipe, const std::string& kind, const Frame& like, int timeout_ms, Io* io);
bool IsGarbageKind(const std::string& kind);

}  // namespace nimbrel::sync

#endif  // NIMBREL_STANDINS_SYNCHRONIZER_FRAME_H_
