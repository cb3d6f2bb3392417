/*
 * Carries JSON messages as newline-ended lines over two file descriptors, driven by GLib watches
 * on the main loop. Input goes from on_readable to read_available, which cuts the bytes into lines
 * and hands each parsed object to the callback. Output goes from send into a queue that flush
 * writes; a write watch exists only while the pipe is full. A nonzero source id means that watch
 * is installed, and a zero read_source_ also marks the input as ended.
 */
#include "gtk_shell/line_channel.h"

#include <glib-unix.h>
#include <unistd.h>

#include <cerrno>

#include "base/platform.h"

namespace app_lib::gtk_shell {

LineChannel::LineChannel(base::UniqueFd input, base::UniqueFd output,
                         std::function<void(const base::Json&)> on_message, std::function<void()> on_end)
    : input_(std::move(input)),
      output_(std::move(output)),
      on_message_(std::move(on_message)),
      on_end_(std::move(on_end)) {
  for (const int fd : {input_.get(), output_.get()}) {
    if (fd >= 0) (void)base::set_nonblocking(fd);
  }
  // Without a valid input there is no watch, so on_end_ is never called.
  if (input_.valid()) {
    read_source_ = g_unix_fd_add(input_.get(), static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                                 &LineChannel::on_readable, this);
  }
}

LineChannel::~LineChannel() {
  *alive_ = false;
  if (read_source_ != 0) g_source_remove(read_source_);
  if (write_source_ != 0) g_source_remove(write_source_);
}

gboolean LineChannel::on_readable(gint, GIOCondition, gpointer self) {
  auto* channel = static_cast<LineChannel*>(self);
  // This copy of the flag outlives the channel, so it can still be read after a callback has
  // destroyed it.
  const std::shared_ptr<bool> alive = channel->alive_;
  channel->read_available();
  if (!*alive) return G_SOURCE_REMOVE;  // destroyed by a callback; its source is gone
  return channel->read_source_ != 0 ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

void LineChannel::read_available() {
  const std::shared_ptr<bool> alive = alive_;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(input_.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n <= 0) {
      end_input();
      return;
    }
    // What was kept holds no newline, so the search starts at the new bytes. With `{"a":` kept (5
    // bytes) and `1}`, a newline and `{` read, the newline is found at 7, the line is bytes 0 to
    // 6, and `{` stays for the next read.
    std::size_t start = partial_.size();
    partial_.append(buffer, static_cast<std::size_t>(n));
    std::size_t line_start = 0;
    for (std::size_t nl = partial_.find('\n', start); nl != std::string::npos; nl = partial_.find('\n', line_start)) {
      const std::string_view line(partial_.data() + line_start, nl - line_start);
      line_start = nl + 1;
      if (line.empty()) continue;
      auto message = base::parse_json_object(line);
      if (!message) continue;
      on_message_(*message);
      if (!*alive) return;
      if (read_source_ == 0) return;  // the input was ended meanwhile
    }
    partial_.erase(0, line_start);
    // Complete lines are already cut off here, so only the unfinished rest is measured.
    if (partial_.size() > kMaxLine) {
      end_input();
      return;
    }
  }
}

void LineChannel::end_input() {
  if (read_source_ == 0) return;
  // Returning G_SOURCE_REMOVE from on_readable removes the source; here only forget it.
  read_source_ = 0;
  partial_.clear();
  input_.reset();
  if (on_end_) {
    // Moved to a local because the callback may destroy the channel; no member is touched after
    // the call.
    auto end = std::move(on_end_);
    end();
  }
}

bool LineChannel::send(const base::Json& message) {
  if (!output_.valid()) return false;
  std::string line = base::to_compact(message);
  line += '\n';
  if (queued() + line.size() > kMaxQueued) return false;
  if (sent_ == queue_.size()) {
    queue_.clear();
    sent_ = 0;
  }
  queue_ += line;
  flush();
  return true;
}

void LineChannel::flush() {
  while (sent_ < queue_.size() && output_.valid()) {
    const ssize_t n = ::write(output_.get(), queue_.data() + sent_, queue_.size() - sent_);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (write_source_ == 0) {
        write_source_ = g_unix_fd_add(output_.get(), static_cast<GIOCondition>(G_IO_OUT | G_IO_ERR | G_IO_HUP),
                                      &LineChannel::on_writable, this);
      }
      return;
    }
    if (n <= 0) {  // the reader has gone: nothing more can be sent
      close_output();
      return;
    }
    // A short write only moves the offset: with 100 bytes queued and 60 taken, the next write
    // starts at byte 60.
    sent_ += static_cast<std::size_t>(n);
  }
  if (sent_ == queue_.size()) {
    queue_.clear();
    sent_ = 0;
  }
}

gboolean LineChannel::on_writable(gint, GIOCondition, gpointer self) {
  auto* channel = static_cast<LineChannel*>(self);
  // Cleared first, so that flush can install a new watch and close_output does not remove the one
  // now being dispatched.
  channel->write_source_ = 0;
  channel->flush();  // re-arms itself when the pipe is full again
  return G_SOURCE_REMOVE;
}

void LineChannel::close_output() {
  if (write_source_ != 0) g_source_remove(write_source_);
  write_source_ = 0;
  output_.reset();
  queue_.clear();
  sent_ = 0;
}

}  // namespace app_lib::gtk_shell
