// One JSON message a line over a pair of pipes, read and written on the GLib main loop
// without ever blocking it: what the program and its window host say to each other.
// Reading takes what the pipe holds each time it becomes readable; writing goes out at
// once as far as the pipe takes it, the rest waits in a bounded queue that is written as
// the pipe drains.
//
// Thread contract: created, used and destroyed on the main loop's thread; the callbacks
// run there. A callback may destroy the channel.
#pragma once

#include <glib.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/subprocess.h"

namespace app_lib::gtk_shell {

class LineChannel {
 public:
  // At most this many bytes wait to be written; a message that would go past it is dropped.
  static constexpr std::size_t kMaxQueued = 16u << 20;
  // A line longer than this ends the input (the other side is not one of ours).
  static constexpr std::size_t kMaxLine = 64u << 20;

  // `input` is read, `output` written; both are made non-blocking. `on_message` gets each
  // line that decodes as a JSON object (others are skipped); `on_end` is called once when
  // the input ends (end of file, an error or a line past kMaxLine).
  LineChannel(base::UniqueFd input, base::UniqueFd output, std::function<void(const base::Json&)> on_message,
              std::function<void()> on_end);
  ~LineChannel();
  LineChannel(const LineChannel&) = delete;
  LineChannel& operator=(const LineChannel&) = delete;

  // Sends one message. False when it was dropped (the queue is full or the output failed).
  bool send(const base::Json& message);
  // Closes the output at once, dropping what is still queued: the other side reads end of
  // file.
  void close_output();
  // Bytes waiting to be written.
  std::size_t queued() const { return queue_.size() - sent_; }

 private:
  static gboolean on_readable(gint fd, GIOCondition condition, gpointer self);
  static gboolean on_writable(gint fd, GIOCondition condition, gpointer self);
  void read_available();
  void flush();
  void end_input();

  base::UniqueFd input_;
  base::UniqueFd output_;
  std::function<void(const base::Json&)> on_message_;
  std::function<void()> on_end_;
  guint read_source_ = 0;
  guint write_source_ = 0;
  std::string partial_;  // the start of a line not yet complete
  std::string queue_;    // bytes to write, from `sent_` on
  std::size_t sent_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace app_lib::gtk_shell
