// Fixed byte strings of the end-to-end channel. Every peer (node and paired
// devices) must use exactly these bytes: they enter every signed transcript,
// the key schedule and the associated data of every sealed message.
#pragma once

#include <string_view>

namespace rigwell::mesh {

inline constexpr std::string_view kProtocolLabel = "rigwell-mesh";  // 12 bytes
inline constexpr std::string_view kOfferTag = "offer";              // 5 bytes
inline constexpr std::string_view kMutualTag = "mutual";            // 6 bytes
inline constexpr std::string_view kSaltTag = "salt";                // 4 bytes
inline constexpr std::string_view kKeysTag = "keys";                // 4 bytes
// Appended to the key-schedule info for K1, K2, P1 and P2.
inline constexpr char kSuffixKey1 = '1';
inline constexpr char kSuffixKey2 = '2';
inline constexpr char kSuffixPrefix1 = '3';
inline constexpr char kSuffixPrefix2 = '4';

static_assert(kProtocolLabel.size() == 12 && kOfferTag.size() == 5 && kMutualTag.size() == 6 &&
              kSaltTag.size() == 4 && kKeysTag.size() == 4);

}  // namespace rigwell::mesh
