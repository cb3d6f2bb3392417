// Writes daemon.json over and over, alternating between two complete records, until
// killed. Used to check that a write interrupted at any moment never leaves a partial
// file. Usage: persist_loop <path>
#include <cstdio>
#include <string>

#include "daemon/config.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  app_lib::daemon::StoredConfig records[2];
  for (int r = 0; r < 2; ++r) {
    records[r].install_id = "inst-" + std::string(32, r == 0 ? 'a' : 'b');
    records[r].device_name = r == 0 ? "old" : "new";
    // Large enough that a write takes a while and a kill can land in the middle.
    for (int i = 0; i < 400; ++i) {
      records[r].tokens["workspace-" + std::to_string(i)] = "tsk_" + std::string(43, r == 0 ? 'x' : 'y');
    }
  }
  for (unsigned long n = 0;; ++n) {
    if (auto st = app_lib::daemon::persist(argv[1], records[n % 2]); !st) {
      std::fprintf(stderr, "%s\n", st.error().c_str());
      return 1;
    }
  }
}
