/*
 * Translates between a Frame and its sequence of pipe records. ReadFrame takes one record per
 * field and stops at the first that fails or is refused. WriteFrame and WriteGarbage both build
 * their header with Records and send through WriteRecords, holding the pipe's write mutex for the
 * whole sequence so that frames from different threads cannot mix.
 */
#include "standins/synchronizer/Frame.h"

#include <vector>

namespace nimbrel::sync {
namespace {

struct Word {
  unsigned char bytes[4];
};

// Shifts fix the byte order whatever the host's is: 0x11000 becomes 00 10 01 00.
Word Encode(uint32_t value) {
  return Word{{static_cast<unsigned char>(value), static_cast<unsigned char>(value >> 8),
               static_cast<unsigned char>(value >> 16), static_cast<unsigned char>(value >> 24)}};
}

// Each byte is widened before its shift, since a byte of 0x80 or more shifted by 24 would not fit
// a signed int.
uint32_t Decode(const unsigned char* b) {
  return static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 | static_cast<uint32_t>(b[2]) << 16 |
         static_cast<uint32_t>(b[3]) << 24;
}

// The records of a frame, in order.
std::vector<std::string> Records(const Frame& f, uint32_t magic, uint32_t version, uint32_t length) {
  auto word = [](uint32_t v) {
    Word w = Encode(v);
    return std::string(reinterpret_cast<const char*>(w.bytes), 4);
  };
  // Five records for version 0x10000 and six for 0x11000, so sender, type and length are the last
  // three either way. `length` is a parameter of its own so that WriteGarbage can announce one
  // that differs from the payload; the caller appends the payload record.
  std::vector<std::string> records{word(magic), word(version)};
  if (version == kVersion11) records.push_back(word(f.extra));
  records.push_back(word(f.sender));
  records.push_back(word(f.type));
  records.push_back(word(length));
  return records;
}

// The caller must hold the pipe's write mutex. The time-out applies to each record, not to the
// frame, and a failure part way leaves the records already sent with the peer.
Io WriteRecords(PipeEnd& pipe, const std::vector<std::string>& records, int timeout_ms) {
  for (const std::string& r : records) {
    Io io = pipe.Write(r.data(), static_cast<uint32_t>(r.size()), timeout_ms);
    if (io != Io::kOk) return io;
  }
  return Io::kOk;
}

}  // namespace

std::string FrameResult::Describe() const {
  switch (error) {
    case FrameError::kNone:
      return "ok";
    case FrameError::kIo:
      return std::string(field) + ": " + IoName(io);
    case FrameError::kBadMagic:
      return "bad magic";
    case FrameError::kBadVersion:
      return "unsupported version";
    case FrameError::kTooLong:
      return "length above the cap";
  }
  return "?";
}

FrameResult ReadFrame(PipeEnd& pipe, Frame* frame, int first_timeout_ms, int field_timeout_ms) {
  FrameResult result;
  unsigned char word[4];
  // Reads one word and, on failure, fills in `result` so that the caller can return it as it is. A
  // record that is not 4 bytes long also ends here, as kIo with kBadRecord.
  auto field = [&](const char* name, int timeout_ms, uint32_t* value) {
    Io io = pipe.Read(word, 4, timeout_ms);
    if (io != Io::kOk) {
      result.error = FrameError::kIo;
      result.io = io;
      result.field = name;
      return false;
    }
    *value = Decode(word);
    return true;
  };
  uint32_t magic = 0, length = 0;
  if (!field("magic", first_timeout_ms, &magic)) return result;
  if (magic != kMagic) {
    result.error = FrameError::kBadMagic;
    return result;
  }
  if (!field("version", field_timeout_ms, &frame->version)) return result;
  if (frame->version != kVersion10 && frame->version != kVersion11) {
    result.error = FrameError::kBadVersion;
    return result;
  }
  // Cleared because the caller may reuse the Frame, and version 0x10000 carries no such word to
  // overwrite an old value.
  frame->extra = 0;
  if (frame->version == kVersion11 && !field("extra", field_timeout_ms, &frame->extra)) return result;
  if (!field("sender", field_timeout_ms, &frame->sender) || !field("type", field_timeout_ms, &frame->type) ||
      !field("length", field_timeout_ms, &length)) {
    return result;
  }
  // Checked before the buffer is allocated, so a peer's number cannot size it freely: 1048576
  // passes, 1048577 is refused.
  if (length > kMaxPayload) {
    result.error = FrameError::kTooLong;
    return result;
  }
  frame->payload.assign(length, '\0');
  // Runs for length 0 too: the empty payload record has to be consumed, or the next ReadFrame
  // would meet it where it expects the magic.
  Io io = pipe.Read(frame->payload.data(), length, field_timeout_ms);
  if (io != Io::kOk) {
    result.error = FrameError::kIo;
    result.io = io;
    result.field = "payload";
  }
  return result;
}

Io WriteFrame(PipeEnd& pipe, const Frame& frame, int timeout_ms) {
  std::vector<std::string> records =
      Records(frame, kMagic, frame.version, static_cast<uint32_t>(frame.payload.size()));
  records.push_back(frame.payload);
  std::lock_guard<std::mutex> lock(pipe.write_mutex());
  return WriteRecords(pipe, records, timeout_ms);
}

// Must name the same kinds as the branches of WriteGarbage.
bool IsGarbageKind(const std::string& kind) {
  for (const char* k : {"bad_magic", "bad_version", "huge_length", "short_record", "long_record", "zero_length",
                        "mid_frame"}) {
    if (kind == k) return true;
  }
  return false;
}

// An unknown kind returns before anything is sent and leaves `*io` unset, so read it only after
// true.
bool WriteGarbage(PipeEnd& pipe, const std::string& kind, const Frame& like, int timeout_ms, Io* io) {
  std::vector<std::string> records;
  const uint32_t size = static_cast<uint32_t>(like.payload.size());
  if (kind == "bad_magic") {
    records = Records(like, 0xDEADBEEF, like.version, size);
    records.push_back(like.payload);
  } else if (kind == "bad_version") {
    records = Records(like, kMagic, kVersion10, size);
    // The explicit length keeps the final zero byte, at which a plain C string would end after
    // three.
    records[1] = std::string("\x45\x23\x01\x00", 4);  // 0x12345
    records.push_back(like.payload);
  } else if (kind == "huge_length") {
    records = Records(like, kMagic, like.version, 0xFFFFFFF0u);
  } else if (kind == "short_record" || kind == "long_record") {
    records = Records(like, kMagic, like.version, size);
    // Drops type and length: six records become magic, version, extra and sender, and five become
    // the same without extra.
    records.resize(records.size() - 2);  // up to the sender
    records.push_back(kind == "short_record" ? std::string(2, '\x08') : std::string(8, '\x08'));
  } else if (kind == "zero_length") {
    records = Records(like, kMagic, like.version, 0);
    records.push_back(std::string());
  } else if (kind == "mid_frame") {
    records = Records(like, kMagic, like.version, size);
    records.resize(2);
  } else {
    return false;
  }
  std::lock_guard<std::mutex> lock(pipe.write_mutex());
  *io = WriteRecords(pipe, records, timeout_ms);
  return true;
}

}  // namespace nimbrel::sync
