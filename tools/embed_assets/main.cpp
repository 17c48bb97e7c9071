// embed_assets --dist <built pages folder> --icon <png> --out <generated .cpp>
// Compresses the five page files, computes their script hashes and writes the constant
// table. Fails (exit 1, message on standard error) when the pages are not as expected.
#include <sodium.h>

#include <cstdio>
#include <fstream>
#include <iostream>

#include "embed.h"

int main(int argc, char** argv) {
  using namespace tessmerel::embed;
  std::filesystem::path dist, icon, out;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view flag = argv[i];
    if (flag == "--dist") dist = argv[i + 1];
    else if (flag == "--icon") icon = argv[i + 1];
    else if (flag == "--out") out = argv[i + 1];
    else {
      std::cerr << "embed_assets: unknown option " << flag << "\n";
      return 2;
    }
  }
  if (dist.empty() || icon.empty() || out.empty()) {
    std::cerr << "usage: embed_assets --dist <folder> --icon <png> --out <file.cpp>\n";
    return 2;
  }
  if (sodium_init() < 0) {
    std::cerr << "embed_assets: libsodium failed to initialise\n";
    return 1;
  }
  try {
    DistContents contents = collect_dist(dist);
    for (const auto& ignored : contents.ignored) {
      std::cerr << "embed_assets: warning: not embedded: " << ignored << "\n";
    }
    PageHashes hashes = compute_hashes(contents);
    std::string source = generate_source(contents, hashes, read_file(icon));
    // Write beside the target and rename, so an interrupted build never leaves half a file.
    std::filesystem::path tmp = out;
    tmp += ".tmp";
    {
      std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
      f << source;
      if (!f.flush()) throw EmbedError("cannot write " + tmp.string());
    }
    std::filesystem::rename(tmp, out);
  } catch (const std::exception& e) {
    std::cerr << "embed_assets: error: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
