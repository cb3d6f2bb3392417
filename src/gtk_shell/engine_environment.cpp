#include "gtk_shell/engine_environment.h"

#include <glib.h>

#include "base/subprocess.h"

namespace app_lib::gtk_shell {

namespace {

constexpr const char* kMemoryMonitorSwitch = "WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR";
constexpr const char* kDmabufRendererSwitch = "WEBKIT_DISABLE_DMABUF_RENDERER";
constexpr const char* kRenderDeviceFile = "WEBKIT_WEB_RENDER_DEVICE_FILE";
constexpr const char* kGdkGl = "GDK_GL";
// The first DRM render node's usual name. Only recorded by the engine while its DMA-BUF
// renderer is off (no buffer is made on it then), so it need not exist.
constexpr const char* kFirstRenderNode = "/dev/dri/renderD128";


}  // namespace

std::vector<std::pair<std::string, std::string>> engine_environment(
    const std::function<const char*(const char*)>& lookup) {
  std::vector<std::pair<std::string, std::string>> out;
  // WebKit's UI process starts, with its first web context, a thread that polls the
  // system's memory use for as long as the process lives (every 1 to 5 s, reading
  // /proc/meminfo and the cgroup files a byte per read), also while the window is hidden
  // and has no page; there is no call that stops it. It only serves to tell web processes
  // of pressure, and this program has at most one small page, which it lets go of
  // altogether when hidden. So it is switched off, with the web and network processes' own
  // pressure handlers that the same switch governs, unless the user's environment already
  // chose.
  if (lookup(kMemoryMonitorSwitch) == nullptr) out.emplace_back(kMemoryMonitorSwitch, "1");
  // With its DMA-BUF renderer the engine opens an EGL display in this process to show the
  // web process's frames, which loads the graphics driver (with Mesa's software renderer,
  // LLVM) into it; those pages stay after the page is let go of, for the life of the
  // program. Without it the web process sends its frames as shared-memory bitmaps that
  // GTK draws with cairo. The engine also opens that EGL display to find the render node
  // it hands the web process, unless the node is named: naming one keeps the driver out of
  // this process entirely (with the DMA-BUF renderer off the web process makes no buffers
  // on it). A user who chose either variable keeps both as they are.
  if (lookup(kDmabufRendererSwitch) == nullptr && lookup(kRenderDeviceFile) == nullptr) {
    out.emplace_back(kDmabufRendererSwitch, "1");
    out.emplace_back(kRenderDeviceFile, kFirstRenderNode);
    // Then nothing in this process draws with OpenGL. GTK would still load the driver as
    // it opens an X display whose GL visuals no GTK program has recorded yet (the first
    // one of a session, which this program often is when it starts at login), only to
    // choose its visuals; with GL off it chooses them without. Left to the user's choice,
    // and left alone whenever the user steers the engine's renderer.
    if (lookup(kGdkGl) == nullptr) out.emplace_back(kGdkGl, "disable");
  }
  return out;
}

// Set before GTK or any thread of the program starts, as the engine reads them once.
void prepare_engine_environment() {
  for (const auto& [name, value] : engine_environment([](const char* n) { return g_getenv(n); })) {
    if (g_setenv(name.c_str(), value.c_str(), FALSE)) base::withhold_from_children(name);
  }
}

}  // namespace app_lib::gtk_shell
