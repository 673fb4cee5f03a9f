// libFuzzer entry: arbitrary bytes to both chat readers, then the round trip.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "fuzz/roundtrip.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  for (auto check : {tarnwick::fuzz::request_roundtrip_fault, tarnwick::fuzz::response_roundtrip_fault}) {
    if (auto fault = check(bytes)) {
      std::fprintf(stderr, "%s\n", fault->c_str());
      std::abort();
    }
  }
  return 0;
}
