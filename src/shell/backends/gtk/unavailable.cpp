// A build without WebKitGTK: the shell always stays headless.
#include "shell/backends/gtk/gtk_backend.hpp"

namespace palvren::shell::gtk {

tl::expected<std::shared_ptr<Backend>, std::string> create_toolkit_backend(GtkBackendOptions) {
  return tl::unexpected(std::string("this build has no GTK/WebKitGTK"));
}

}  // namespace palvren::shell::gtk
