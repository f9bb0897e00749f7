// plx-manpage: a build-time tool that writes the agent's manual page from the agent's own
// option declarations. Usage: plx-manpage OUTPUT DATE (DATE as YYYY-MM-DD).
#include <cstdio>
#include <fstream>
#include <string>

#include "agent/options.h"
#include "man_page.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s OUTPUT DATE\n", argv[0]);
    return 2;
  }
  plx::config::Config cfg;
  plx::agent::AgentOptions opts;
  plx::agent::PresetConfig(cfg);
  plx::agent::DeclareOptions(cfg, opts);
  const std::string page = plx::manpage::Render(cfg, argv[2]);
  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out << page;
  out.close();
  if (!out) {
    std::fprintf(stderr, "%s: cannot write %s\n", argv[0], argv[1]);
    return 1;
  }
  return 0;
}
