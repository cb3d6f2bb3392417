// One owned reference to a GObject, let go of when the holder goes. Main thread, like the
// objects it holds.
#pragma once

#include <glib-object.h>

#include <utility>

namespace app_lib::gtk_shell {

template <class T>
class GObjectRef {
 public:
  GObjectRef() = default;
  // Takes over a reference the caller owns (what a *_new function returns, unless floating).
  static GObjectRef adopt(T* owned) { return GObjectRef(owned); }
  // Takes a reference of its own: sinks a floating one, adds one to an owned object.
  static GObjectRef take(T* object) {
    if (object != nullptr) g_object_ref_sink(object);
    return GObjectRef(object);
  }
  ~GObjectRef() { reset(); }
  GObjectRef(GObjectRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  GObjectRef& operator=(GObjectRef&& other) noexcept {
    if (this != &other) {
      reset();
      object_ = std::exchange(other.object_, nullptr);
    }
    return *this;
  }
  GObjectRef(const GObjectRef&) = delete;
  GObjectRef& operator=(const GObjectRef&) = delete;

  T* get() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }
  void reset() {
    if (object_ != nullptr) g_object_unref(std::exchange(object_, nullptr));
  }

 private:
  explicit GObjectRef(T* object) : object_(object) {}
  T* object_ = nullptr;
};

// One owned GLib source, attached to the main context: destroyed (its callback runs no
// more) and let go of when the holder goes, also after it removed itself.
class SourceRef {
 public:
  SourceRef() = default;
  // Takes over a new source, attaches it and keeps the reference.
  static SourceRef attach(GSource* source) {
    g_source_attach(source, nullptr);
    return SourceRef(source);
  }
  ~SourceRef() { reset(); }
  SourceRef(SourceRef&& other) noexcept : source_(std::exchange(other.source_, nullptr)) {}
  SourceRef& operator=(SourceRef&& other) noexcept {
    if (this != &other) {
      reset();
      source_ = std::exchange(other.source_, nullptr);
    }
    return *this;
  }
  SourceRef(const SourceRef&) = delete;
  SourceRef& operator=(const SourceRef&) = delete;

  explicit operator bool() const { return source_ != nullptr; }
  void reset() {
    if (source_ == nullptr) return;
    g_source_destroy(source_);
    g_source_unref(std::exchange(source_, nullptr));
  }

 private:
  explicit SourceRef(GSource* source) : source_(source) {}
  GSource* source_ = nullptr;
};

}  // namespace app_lib::gtk_shell
