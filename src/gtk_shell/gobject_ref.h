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

}  // namespace app_lib::gtk_shell
