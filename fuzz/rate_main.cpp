// Replays a corpus through a fuzz target for a while and prints its executions per second:
//   <target>_rate <corpus folder> <seconds>
// The target is compiled exactly as for fuzzing (sanitizers and coverage), so its rate can be
// set against another target's on the very same inputs.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <corpus folder> <seconds>\n", argv[0]);
    return 2;
  }
  std::vector<std::string> inputs;
  for (const auto& entry : std::filesystem::directory_iterator(argv[1])) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    inputs.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  if (inputs.empty()) {
    std::fprintf(stderr, "no inputs in %s\n", argv[1]);
    return 2;
  }
  const auto limit = std::chrono::duration<double>(std::atof(argv[2]));
  const auto start = std::chrono::steady_clock::now();
  std::uint64_t runs = 0;
  std::chrono::duration<double> spent{};
  do {
    for (const auto& input : inputs)
      LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
    runs += inputs.size();
    spent = std::chrono::steady_clock::now() - start;
  } while (spent < limit);
  std::printf("{\"inputs\": %zu, \"executions\": %llu, \"seconds\": %.3f, \"per_second\": %.0f}\n", inputs.size(),
              static_cast<unsigned long long>(runs), spent.count(), runs / spent.count());
  return 0;
}
