// What a plaintext note is, in one place for every path that stores or serves one:
// its file name, and the content rule. A note text must be valid UTF-8 and must not
// begin with the header of the removed server-side encryption format: such a file
// would break every reader, so it is refused on the way in and found at start-up.
#pragma once

#include <string>
#include <string_view>

namespace tarn::note {

// The first bytes of a note written by the removed server-side encryption.
inline constexpr std::string_view kLegacyEncryptedHeader{"MDN2\x01", 5};

// Whether the bytes begin with kLegacyEncryptedHeader.
bool hasLegacyEncryptedHeader(std::string_view bytes);

// Whether content may be stored or served as a plaintext note.
bool isPlaintextMarkdown(std::string_view content);

// The note's file name in the notes directory: its ID and ".md".
std::string noteFileName(std::string_view noteID);

}  // namespace tarn::note
