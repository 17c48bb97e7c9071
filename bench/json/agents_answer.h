#pragma once
// The answer both JSON benchmarks read: a listing answer of `desktop agents --json` of at least
// `bytes` bytes (thousands of running agents, each with a field the record does not know).
#include <cstddef>
#include <string>

#include <fmt/format.h>

namespace tessmerel::bench {

inline std::string agents_answer(std::size_t bytes) {
  std::string text = R"({"daemonVersion":"1.4.2","terminals":3,"running":[)";
  for (int i = 0; text.size() < bytes; ++i) {
    if (i > 0) text += ',';
    text += fmt::format(
        R"({{"id":"agent-{0}","label":"Refactor the parser module, part {0}","startedAt":"2026-12-14T05:{1:02}:00Z",)"
        R"("ref":"T-{0}","project":"proj-{2}","context":"org:acme-{2}","space":null,"extra":{{"n":{0},"f":1.5}}}})",
        i, i % 60, i % 17);
  }
  text += "]}";
  return text;
}

}  // namespace tessmerel::bench
