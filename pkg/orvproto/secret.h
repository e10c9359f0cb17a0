// Detection of credential-shaped text about to leave the node (keys, tokens,
// passwords, credentials in URLs). It only answers yes or no; rewriting text
// with placeholders is the redactor's job.
#pragma once

#include <string_view>

namespace orv::orvproto {

// True when the text contains anything shaped like a credential; false for
// the empty text. The patterns are compiled on first use, once, and shared
// read-only by every thread; each search is linear in the text's length.
bool ContainsSecret(std::string_view text);

}  // namespace orv::orvproto
