// Canonical bytes of every Ed25519-signed message of the node outside the
// pairing URI: a length-prefixed label followed by length-prefixed parts.
// Signer and verifier build the same bytes, so this layout is a wire format.
#pragma once

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orv::sig {

// Big-endian u32 length of label, the label, then for each part its u32
// length and bytes. One allocation of the exact size; pure.
std::string Message(std::string_view label, std::span<const std::string_view> parts);
std::string Message(std::string_view label, std::initializer_list<std::string_view> parts);
std::string Message(std::string_view label, const std::vector<std::string>& parts);

}  // namespace orv::sig
