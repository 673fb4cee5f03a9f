// The fuzz targets' properties, one function each: what went wrong for these
// bytes, or nothing. The libFuzzer mains and the corpus replay test call the
// same functions, so CI checks the corpus with g++ while clang grows it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::fuzz {

using Fault = std::optional<std::string>;

// Both chat readers: whatever they accept writes back and reads again equal.
Fault chat_fault(std::string_view bytes);

// Config::deserialize on YAML text: a rejection carries a message and a
// position inside the text; an accepted config can be validated.
Fault config_fault(std::string_view bytes);
bool config_accepted(std::string_view bytes);

// The relay's line scan fed in pieces (the first bytes pick the cuts) sees
// the lines and counts the usage that one whole piece gives, less the
// over-long lines that a cut split; its usage filter lets the same bytes
// through whatever the cuts, within its bound.
Fault relay_fault(std::string_view bytes);

// The classifier's reading of an answer, as plain text and as a chat answer
// body: a result names one of the intents; a failure is an intent error.
Fault llm_answer_fault(std::string_view bytes);
bool llm_answer_parsed(std::string_view bytes);

// The error-body decoder (the first byte and the bytes it counts are the
// content type): output is valid UTF-8 and agrees with ICU's decoding.
Fault charset_fault(std::string_view bytes);

// The server over loopback sockets, fed the bytes on one connection
// (HTTP/2: after a client preface); it must close or answer in time and
// still serve a fresh request. The first byte picks how the client ends.
Fault h1_fault(std::string_view bytes);
Fault h2_fault(std::string_view bytes);

}  // namespace tarnwick::fuzz
