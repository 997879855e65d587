// Accelerator keys as GDK key values, for the menu bar and the key grabs.

#include <gtest/gtest.h>

#include "shell/backends/gtk/desktop_parts.hpp"

namespace palvren::shell::gtk {
namespace {

TEST(GtkKeys, AcceleratorKeysMapToGdkKeyValues) {
  // Letters lose their case: "k" and "K" both expect the lower-case value. A lone "f" is the
  // letter and "f5" a function key, but "fx" is neither, so it gives 0, as do the empty and the
  // unknown name.
  const struct {
    const char* key;
    guint expected;
  } cases[] = {
      {"k", GDK_KEY_k},          {"K", GDK_KEY_k},         {",", GDK_KEY_comma},   {"9", GDK_KEY_9},
      {"f5", GDK_KEY_F5},        {"f12", GDK_KEY_F12},     {"space", GDK_KEY_space}, {"enter", GDK_KEY_Return},
      {"pageup", GDK_KEY_Page_Up}, {"arrowleft", GDK_KEY_Left}, {"escape", GDK_KEY_Escape},
      {"", 0},                   {"nosuchkey", 0},         {"f", GDK_KEY_f},       {"fx", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(keyval_of(c.key), c.expected) << c.key;
}

TEST(GtkKeys, ModifiersFollowTheAccelerator) {
  auto parsed = plugins::global_shortcut::parse_accelerator("CommandOrControl+Alt+Shift+Super+q");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(modifiers_of(*parsed), GDK_CONTROL_MASK | GDK_MOD1_MASK | GDK_SHIFT_MASK | GDK_SUPER_MASK);
  // "Cmd" gives the Control mask here, just as "CommandOrControl" does above; it takes "Super" to
  // get GDK_SUPER_MASK.
  parsed = plugins::global_shortcut::parse_accelerator("Cmd+w");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(modifiers_of(*parsed), GDK_CONTROL_MASK);
}

}  // namespace
}  // namespace palvren::shell::gtk
