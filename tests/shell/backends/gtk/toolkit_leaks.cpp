// Under LeakSanitizer: what the toolkit's own libraries keep until the
// process ends (fontconfig's caches, JavaScriptCore's per-thread and
// per-machine data, the X display connection that the shortcut grabs and
// the status item keep open, and what the libraries' constructors allocate
// while they load, such as GLib's type and quark tables) is no leak of ours. Every allocation made
// outside those libraries is still reported. Without the sanitizer nothing calls this.

extern "C" const char* __lsan_default_suppressions();

extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\n"
         "leak:libjavascriptcoregtk-4.1.so\n"
         "leak:libX11.so\n"
         "leak:libxcb.so\n"
         "leak:_dl_init\n";
}
