/*
 * Builds the JavaScript the host injects into pages: a platform global followed by a routine that
 * makes the page background transparent, and a bootstrap that installs the IPC bridge in the top
 * frame of one origin. Every value spliced into the scripts goes through nlohmann::json dump, so
 * it arrives as a quoted JavaScript literal: the token, binding name, origin and platform fields.
 * The bootstrap appends host_page_script inside its own origin guard.
 */
#include "page_script.h"

#include <nlohmann/json.hpp>

namespace halvane {

// Chosen at compile time by platform macros; any target that is neither Windows nor Apple reports
// "linux".
DesktopPlatformInfo platform_info() {
#if defined(_WIN32)
  return {"desktop", "windows"};
#elif defined(__APPLE__)
  return {"desktop", "macos"};
#else
  return {"desktop", "linux"};
#endif
}

namespace {

// Backgrounds are cleared at once, on the next animation frame, at DOMContentLoaded and at load,
// because body and #root may not exist yet at document start. Missing elements are skipped.
std::string transparency_routine() {
  return R"JS(
(function () {
  var clear = function () {
    var targets = [document.documentElement, document.body, document.getElementById("root"),
                   document.getElementById(")JS" +
         std::string(kOuterContainerId) + R"JS(")];
    for (var i = 0; i < targets.length; i++) {
      var el = targets[i];
      if (!el) continue;
      el.style.background = "transparent";
      el.style.backgroundColor = "transparent";
    }
  };
  clear();
  if (typeof window.requestAnimationFrame === "function") window.requestAnimationFrame(clear);
  document.addEventListener("DOMContentLoaded", clear, { once: true });
  window.addEventListener("load", clear, { once: true });
})();
)JS";
}

}  // namespace

std::string host_page_script() {
  auto info = platform_info();
  // dump yields a JSON object that is also a valid JavaScript expression, e.g.
  // {"family":"desktop","os":"linux"}.
  nlohmann::json global = {{"family", info.family}, {"os", info.os}};
  return "\nwindow.__HALVANE_DESKTOP_PLATFORM__ = " + global.dump() + ";\n" + transparency_routine() + "\n";
}

std::string bridge_bootstrap_script(const std::string& token, std::string_view binding, std::string_view origin) {
  // Dumped to a quoted string so the script can look up window[...] with it.
  const std::string name = nlohmann::json(std::string(binding)).dump();
  // Subframes and other origins get neither the bridge nor the host page script, because the whole
  // body sits inside this if. Inside it, the __HALVANE_INTERNALS__ check makes a second injection
  // a no-op. invoke and transformCallback draw ids from one shared counter, and __reply and
  // __callback settle those ids. Both globals are defined non-writable and non-configurable, and
  // internals is frozen.
  return "if (window.top === window && location.origin === " + nlohmann::json(std::string(origin)).dump() + ") {\n" +
         R"JS((function () {
  if (window.__HALVANE_INTERNALS__) return;
  // The engine may install its binding after document-start scripts: looked up when first needed.
  var binding = null;
  var token = )JS" + nlohmann::json(token).dump() + R"JS(;
  var ipc = function (text) {
    if (!binding) {
      var found = window[)JS" + name + R"JS(];
      if (typeof found !== "function") throw new Error("desktop host bridge unavailable");
      binding = found;
    }
    binding(token + String(text));
  };
  var nextId = 1;
  var pending = new Map();
  var callbacks = new Map();
  var internals = {
    invoke: function (cmd, args) {
      var id = nextId++;
      return new Promise(function (resolve, reject) {
        pending.set(id, { resolve: resolve, reject: reject });
        try {
          ipc(JSON.stringify({ id: id, cmd: String(cmd), args: args === undefined ? {} : args }));
        } catch (e) {
          pending.delete(id);
          reject(String(e && e.message ? e.message : e));
        }
      });
    },
    transformCallback: function (fn, once) {
      var id = nextId++;
      callbacks.set(id, { fn: fn, once: !!once });
      return id;
    },
    unregisterCallback: function (id) { callbacks.delete(id); },
    __reply: function (id, ok, value) {
      var p = pending.get(id);
      if (!p) return;
      pending.delete(id);
      if (ok) p.resolve(value); else p.reject(value);
    },
    __callback: function (id, payload) {
      var c = callbacks.get(id);
      if (!c) return;
      if (c.once) callbacks.delete(id);
      c.fn(payload);
    }
  };
  Object.defineProperty(window, "__HALVANE_IPC__", { value: ipc, configurable: false, writable: false });
  Object.defineProperty(window, "__HALVANE_INTERNALS__", { value: Object.freeze(internals), configurable: false, writable: false });
})();
)JS" + host_page_script() + "}\n";
}

}  // namespace halvane
