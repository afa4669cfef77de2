// The scenario loader on any bytes: reading, validating and checking the scenario as
// `ferrosim check` does. Whatever the text, the loader answers with a scenario or with
// messages, never both, never neither.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "scenario/load.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const ferro::scenario::LoadResult result = ferro::scenario::LoadScenarioText(text, "fuzz.yaml");
  if (result.scenario.has_value() == !result.messages.empty()) std::abort();
  for (const auto& message : result.messages) {
    if (message.empty()) std::abort();
  }
  return 0;
}
