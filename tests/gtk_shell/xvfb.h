// A private X server (Xvfb) for the window tests: started on a free display number before
// the first test, stopped after the last. Also gives the tests their own HOME and XDG
// folders, so nothing touches the user's. Main thread only.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace app_lib::testing {

class Xvfb {
 public:
  // Starts the server and points DISPLAY at it; aborts the test program when it cannot.
  Xvfb();
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  const std::string& display() const { return display_; }
  // The temporary folder holding HOME and the XDG folders.
  const std::filesystem::path& root() const { return root_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
  std::filesystem::path root_;
};

// The one server of this test program (started on first use).
Xvfb& xvfb();

}  // namespace app_lib::testing
