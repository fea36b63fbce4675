// The signed-in user's limits, as the limits answer gives them.
#ifndef NIMBREL_IDENTITY_USERLIMITS_H_
#define NIMBREL_IDENTITY_USERLIMITS_H_

#include <cstdint>
#include <set>
#include <string>

struct UserLimits {
  uint8_t can_send_to_individuals = 0;
  uint8_t can_send_audio_video = 0;
  std::set<std::string> audio_video_extensions;  // lower-case
};

#endif  // NIMBREL_IDENTITY_USERLIMITS_H_
